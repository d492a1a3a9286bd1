/*
 * startup_timer: starts a GUI program and times, on CLOCK_MONOTONIC from just before
 * fork/exec, what the user sees of its start:
 *   t_map_ms    its first top-level window (matched by _NET_WM_PID) is mapped;
 *   t_rows_ms   the first repaint after which the list area shows text rows;
 *   settled     the last repaint before the window stayed unchanged for QUIET ms
 *               (t_last_damage_ms; with -w not before rows were seen, since a program
 *               that paints an empty window and loads in the background is quiet meanwhile).
 * At the settled moment it reads the resident memory and CPU time of the process and
 * of its whole process tree (the program with every child it started), then ends the
 * process with SIGTERM (SIGKILL after 10 s).
 *
 * Repaints come from the X DAMAGE extension on every top-level window of the pid (a
 * toolkit may re-create its main window, e.g. when an OpenGL-backed child arrives).
 * Rows: after each repaint, until rows are seen, the area is grabbed and its text rows
 * counted (runs of at least 5 pixel lines holding some dark pixels but not a solid dark
 * line, which is what a window not painted yet shows).
 *
 * With -c the CPU time of the process and of its main thread is logged every INTERVAL ms;
 * with -z the run goes on
 * after settling until the CPU rate of the last two HALF-ms windows agrees (and at
 * least -Z ms after the rows), so the log ends with a steady stretch of 2*HALF ms.
 *
 * Output: one line of key=value pairs on stdout; events and samples in the -l log.
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_WINS 16
#define MAX_SAMPLES 8192

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Windows vanish while we look at them; their errors are expected. */
static int ignore_xerror(Display *d, XErrorEvent *e) {
    (void)d;
    (void)e;
    return 0;
}

static long win_pid(Display *dpy, Window w) {
    Atom a = XInternAtom(dpy, "_NET_WM_PID", False), type;
    int fmt;
    unsigned long n, after;
    unsigned char *p = NULL;
    long pid = -1;
    if (XGetWindowProperty(dpy, w, a, 0, 1, False, XA_CARDINAL, &type, &fmt, &n, &after, &p) == Success && p) {
        if (n == 1) pid = (long)*(unsigned long *)p;
        XFree(p);
    }
    return pid;
}

static void read_mem(pid_t pid, long *rss, long *pss) {
    char path[64], line[256];
    FILE *f;
    *rss = *pss = -1;
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    if ((f = fopen(path, "r"))) {
        while (fgets(line, sizeof line, f))
            if (!strncmp(line, "VmRSS:", 6)) *rss = atol(line + 6);
        fclose(f);
    }
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    if ((f = fopen(path, "r"))) {
        while (fgets(line, sizeof line, f))
            if (!strncmp(line, "Pss:", 4)) {
                *pss = atol(line + 4);
                break;
            }
        fclose(f);
    }
}

/* user + system CPU time in ms of a process (tid 0) or of one of its threads, -1 when gone */
static double read_cpu_of(pid_t pid, pid_t tid) {
    char path[64], buf[2048];
    FILE *f;
    if (tid) snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
    else snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (!(f = fopen(path, "r"))) return -1;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char *p = strrchr(buf, ')'); /* the name may hold spaces and parentheses */
    if (!p) return -1;
    unsigned long ut = 0, st = 0;
    int field = 2;
    char *save = NULL;
    for (char *tok = strtok_r(p + 1, " ", &save); tok; tok = strtok_r(NULL, " ", &save)) {
        field++;
        if (field == 14) ut = strtoul(tok, NULL, 10);
        if (field == 15) {
            st = strtoul(tok, NULL, 10);
            break;
        }
    }
    return (ut + st) * 1000.0 / sysconf(_SC_CLK_TCK);
}

static double read_cpu(pid_t pid) { return read_cpu_of(pid, 0); }

/* pid and all its descendants */
static int tree_pids(pid_t root, pid_t *out, int max) {
    static pid_t pids[32768], ppids[32768];
    int n = 0;
    DIR *d = opendir("/proc");
    struct dirent *e;
    while (d && (e = readdir(d)) && n < 32768) {
        pid_t p = atoi(e->d_name);
        if (p <= 0) continue;
        char path[64], buf[1024];
        FILE *f;
        snprintf(path, sizeof path, "/proc/%d/stat", p);
        if (!(f = fopen(path, "r"))) continue;
        size_t k = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[k] = 0;
        char *q = strrchr(buf, ')');
        char st;
        int pp;
        if (!q || sscanf(q + 1, " %c %d", &st, &pp) != 2) continue;
        pids[n] = p;
        ppids[n] = pp;
        n++;
    }
    if (d) closedir(d);
    int m = 0;
    out[m++] = root;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n && m < max; j++)
            if (ppids[j] == out[i]) out[m++] = pids[j];
    return m;
}

struct usage_t {
    long rss, pss, rss_tree, pss_tree;
    double cpu, cpu_tree;
    int nproc;
};

static struct usage_t read_usage(pid_t pid) {
    struct usage_t u = {0};
    pid_t t[256];
    int m = tree_pids(pid, t, 256);
    read_mem(pid, &u.rss, &u.pss);
    u.cpu = read_cpu(pid);
    for (int i = 0; i < m; i++) {
        long r, p;
        read_mem(t[i], &r, &p);
        double c = read_cpu(t[i]);
        if (r > 0) u.rss_tree += r;
        if (p > 0) u.pss_tree += p;
        if (c > 0) u.cpu_tree += c;
    }
    u.nproc = m;
    return u;
}

static void save_ppm(Display *dpy, Window w, const char *file) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(dpy, w, &wa)) return;
    XImage *img = XGetImage(dpy, w, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
    if (!img) return;
    FILE *f = fopen(file, "wb");
    if (f) {
        fprintf(f, "P6\n%d %d\n255\n", wa.width, wa.height);
        for (int y = 0; y < wa.height; y++)
            for (int x = 0; x < wa.width; x++) {
                unsigned long px = XGetPixel(img, x, y);
                unsigned char rgb[3] = {(px >> 16) & 255, (px >> 8) & 255, px & 255};
                fwrite(rgb, 1, 3, f);
            }
        fclose(f);
    }
    XDestroyImage(img);
}

static int count_rows(XImage *img, int w, int h) {
    int rows = 0, run = 0;
    for (int y = 0; y < h; y++) {
        int dark = 0;
        for (int x = 0; x < w; x++) {
            unsigned long px = XGetPixel(img, x, y);
            int r = (px >> 16) & 255, g = (px >> 8) & 255, b = px & 255;
            if (r * 299 + g * 587 + b * 114 < 110000) dark++;
        }
        if (dark >= 4 && dark * 10 < w * 6)
            run++;
        else {
            if (run >= 5) rows++;
            run = 0;
        }
    }
    if (run >= 5) rows++;
    return rows;
}

/* rows in the area (fractions of the window; a negative y1 counts pixels from the
 * bottom) of window w, -1 if it cannot be read */
static int rows_in(Display *dpy, Window w, const double *fr) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(dpy, w, &wa) || wa.map_state != IsViewable) return -1;
    int x0 = (int)(fr[0] * wa.width), y0 = (int)(fr[1] * wa.height);
    int x1 = (int)(fr[2] * wa.width), y1 = (int)(fr[3] * wa.height);
    if (fr[3] < 0) y1 = wa.height + (int)fr[3];
    if (x1 <= x0 || y1 <= y0) return -1;
    XImage *img = XGetImage(dpy, w, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
    if (!img) return -1;
    int rows = count_rows(img, x1 - x0, y1 - y0);
    XDestroyImage(img);
    return rows;
}

static void usage(void) {
    fprintf(stderr,
            "usage: startup_timer [-r x0,y0,x1,y1] [-m minrows] [-w] [-q quiet_ms] [-t timeout_ms]\n"
            "                     [-s shot.ppm] [-l events.log] [-c sample_ms] [-z half_ms] [-Z min_after_rows_ms]\n"
            "                     -- cmd args...\n");
    exit(2);
}

int main(int argc, char **argv) {
    const char *shot = NULL, *logf = NULL;
    double quiet = 2000, timeout = 180000, sample_ms = 0, half_ms = 0, min_after_rows = 0;
    double rarea[4] = {0, 0.30, 1, -45};
    int want_rows = 0, min_rows = 1, wait_rows = 0, i;
    for (i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        }
        if (!strcmp(argv[i], "-w")) {
            want_rows = wait_rows = 1;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char *v = argv[++i], *o = argv[i - 1];
        if (!strcmp(o, "-q")) quiet = atof(v);
        else if (!strcmp(o, "-t")) timeout = atof(v);
        else if (!strcmp(o, "-s")) shot = v;
        else if (!strcmp(o, "-l")) logf = v;
        else if (!strcmp(o, "-c")) sample_ms = atof(v);
        else if (!strcmp(o, "-z")) half_ms = atof(v);
        else if (!strcmp(o, "-Z")) min_after_rows = atof(v);
        else if (!strcmp(o, "-m")) want_rows = 1, min_rows = atoi(v);
        else if (!strcmp(o, "-r")) {
            want_rows = 1;
            if (sscanf(v, "%lf,%lf,%lf,%lf", &rarea[0], &rarea[1], &rarea[2], &rarea[3]) != 4) usage();
        } else
            usage();
    }
    if (i >= argc) usage();
    if (half_ms > 0 && sample_ms <= 0) sample_ms = 250;
    char **cmd = argv + i;

    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "startup_timer: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_xerror);
    int dmg_ev, dmg_err;
    if (!XDamageQueryExtension(dpy, &dmg_ev, &dmg_err)) {
        fprintf(stderr, "startup_timer: the X server has no DAMAGE extension\n");
        return 1;
    }
    Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);
    FILE *lf = logf ? fopen(logf, "w") : NULL;

    double t0 = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(cmd[0], cmd);
        perror("execvp");
        _exit(127);
    }

    Window target = 0, wins[MAX_WINS];
    Damage dmgs[MAX_WINS];
    int nwins = 0, rows_seen = -1, need_check = 0, status = 0, exited = 0;
    double t_map = -1, t_first = -1, t_last = -1, last_dmg_t = -1, t_rows = -1, t_rows_unc = 0;
    double t_settled = -1, t_last_settle = -1, t_next_sample = 0;
    long n_dmg = 0, n_dmg_settle = 0;
    static double s_t[MAX_SAMPLES], s_cpu[MAX_SAMPLES], s_gui[MAX_SAMPLES];
    int ns = 0;
    struct usage_t at_settle = {0};
    int xfd = ConnectionNumber(dpy);

    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            double t = now_ms() - t0;
            if (ev.type == MapNotify && nwins < MAX_WINS && !ev.xmap.override_redirect && ev.xmap.event == root) {
                Window w = ev.xmap.window;
                long wp = win_pid(dpy, w);
                if (lf) fprintf(lf, "%.1f map win=0x%lx pid=%ld match=%d\n", t, w, wp, wp == pid);
                if (wp == pid) {
                    if (!target) t_map = t;
                    target = w;
                    wins[nwins] = w;
                    dmgs[nwins] = XDamageCreate(dpy, w, XDamageReportRawRectangles);
                    nwins++;
                    XSync(dpy, False);
                }
            } else if (ev.type == DestroyNotify) {
                for (int k = 0; k < nwins; k++)
                    if (wins[k] == ev.xdestroywindow.window && lf) fprintf(lf, "%.1f destroy win=0x%lx\n", t, wins[k]);
            } else if (ev.type == dmg_ev + XDamageNotify) {
                XDamageNotifyEvent *de = (XDamageNotifyEvent *)&ev;
                int mine = 0;
                for (int k = 0; k < nwins; k++) mine |= de->drawable == wins[k];
                if (mine) {
                    target = de->drawable;
                    need_check = 1;
                    last_dmg_t = t;
                    if (t_first < 0) t_first = t;
                    t_last = t;
                    n_dmg++;
                    if (lf) fprintf(lf, "%.1f damage %dx%d+%d+%d\n", t, de->area.width, de->area.height, de->area.x, de->area.y);
                }
            }
        }
        if (want_rows && need_check && t_rows < 0) {
            /* Every repaint the server did before the grab sent its damage event ahead of
             * the grab's reply. Nothing queued during the grab: the image is what the last
             * processed repaint left, so t_rows is that repaint. Something queued: the rows
             * are there by now (an upper bound; the grab's wait is logged). */
            double before = last_dmg_t, g0 = now_ms() - t0;
            int r = rows_in(dpy, target, rarea);
            int queued = XEventsQueued(dpy, QueuedAlready);
            double g1 = now_ms() - t0;
            need_check = 0;
            if (r > rows_seen) rows_seen = r;
            if (lf) fprintf(lf, "%.1f grab rows=%d queued=%d took=%.1f\n", g1, r, queued, g1 - g0);
            if (r >= min_rows) {
                t_rows = queued > 0 ? g1 : before;
                t_rows_unc = queued > 0 ? g1 - before : 0;
            }
        }
        double t = now_ms() - t0;
        if (sample_ms > 0 && t >= t_next_sample && ns < MAX_SAMPLES) {
            long rss, pss;
            read_mem(pid, &rss, &pss);
            s_t[ns] = t;
            s_cpu[ns] = read_cpu(pid);
            /* the main thread (tid == pid) is the GUI thread: its own share shows when the
             * program's start-up work is over, whatever its other threads keep doing */
            s_gui[ns] = read_cpu_of(pid, pid);
            if (lf) fprintf(lf, "%.1f sample cpu_ms=%.0f gui_cpu_ms=%.0f rss_kb=%ld\n", t, s_cpu[ns], s_gui[ns], rss);
            ns++;
            t_next_sample = t + sample_ms;
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
            exited = 1;
            break;
        }
        if (target && t_settled < 0) {
            double ref = t_last > t_map ? t_last : t_map;
            if (t_last >= 0 && t - ref >= quiet && (!wait_rows || t_rows >= 0)) {
                t_settled = t;
                t_last_settle = t_last;
                n_dmg_settle = n_dmg;
                at_settle = read_usage(pid);
                if (lf) fprintf(lf, "%.1f settled (last repaint %.1f)\n", t, t_last);
            }
        }
        if (t_settled >= 0) {
            if (half_ms <= 0) break;
            /* steady: the CPU rates of the last two windows of half_ms agree, for the
             * process and for its GUI thread (whose late start-up work the rate of the
             * whole process can hide) */
            if (ns >= 3 && t - t_rows >= min_after_rows && t - t_settled >= 2 * half_ms) {
                int a = ns - 1, b = a, c;
                while (b > 0 && s_t[a] - s_t[b] < half_ms) b--;
                c = b;
                while (c > 0 && s_t[b] - s_t[c] < half_ms) c--;
                double r1 = (s_cpu[a] - s_cpu[b]) / (s_t[a] - s_t[b]), r0 = (s_cpu[b] - s_cpu[c]) / (s_t[b] - s_t[c]);
                double g1 = (s_gui[a] - s_gui[b]) / (s_t[a] - s_t[b]), g0 = (s_gui[b] - s_gui[c]) / (s_t[b] - s_t[c]);
                if (c < b && fabs(r1 - r0) <= 0.25 * fmax(r0, r1) + 0.02 && fabs(g1 - g0) <= 0.25 * fmax(g0, g1) + 0.02) {
                    if (lf) fprintf(lf, "%.1f steady rate=%.3f,%.3f gui=%.3f,%.3f\n", t, r0, r1, g0, g1);
                    break;
                }
            }
        }
        if (t > timeout) break;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(xfd, &fds);
        struct timeval tv = {0, 5000};
        select(xfd + 1, &fds, NULL, NULL, &tv);
    }
    double t_end = now_ms() - t0;

    int ww = 0, wh = 0, rows_end = -1;
    if (target && !exited) {
        XWindowAttributes wa;
        if (XGetWindowAttributes(dpy, target, &wa)) ww = wa.width, wh = wa.height;
        if (want_rows) rows_end = rows_in(dpy, target, rarea);
        if (shot) save_ppm(dpy, target, shot);
    }
    printf("pid=%d t_map_ms=%.1f t_first_damage_ms=%.1f t_last_damage_ms=%.1f n_damage=%ld "
           "t_rows_ms=%.1f t_rows_unc_ms=%.1f rows_max=%d rows_end=%d t_settled_ms=%.1f "
           "rss_kb=%ld pss_kb=%ld cpu_ms=%.0f rss_tree_kb=%ld pss_tree_kb=%ld cpu_tree_ms=%.0f nproc=%d "
           "n_windows=%d win=%dx%d t_end_ms=%.1f n_samples=%d exited_early=%d timeout=%d\n",
           pid, t_map, t_first, t_settled >= 0 ? t_last_settle : t_last, t_settled >= 0 ? n_dmg_settle : n_dmg,
           t_rows, t_rows_unc, rows_seen, rows_end, t_settled, at_settle.rss, at_settle.pss, at_settle.cpu,
           at_settle.rss_tree, at_settle.pss_tree, at_settle.cpu_tree, at_settle.nproc, nwins, ww, wh, t_end, ns,
           exited, t_settled < 0 && !exited ? 1 : 0);
    fflush(stdout);
    if (lf) fclose(lf);
    for (int k = 0; k < nwins; k++) XDamageDestroy(dpy, dmgs[k]);
    XCloseDisplay(dpy);

    if (!exited) {
        kill(pid, SIGTERM);
        for (int k = 0; k < 1000 && !exited; k++) {
            if (waitpid(pid, &status, WNOHANG) == pid) exited = 1;
            else usleep(10000);
        }
        if (!exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            fprintf(stderr, "startup_timer: pid %d needed SIGKILL\n", pid);
        }
    }
    return 0;
}
