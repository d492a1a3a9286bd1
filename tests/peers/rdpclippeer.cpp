// A small RDP server on loopback that speaks the clipboard, display control and
// sound channels, for the tests of the sessions' channels. It is built on FreeRDP's
// own server library: it accepts connections, paints its whole desktop in one
// colour at every activation, opens the clipboard channel once the client is
// active, offers one text or picture of its own and asks for whatever the client
// offers, takes the monitor layouts the client sends through the display control
// channel and resizes its desktop to them, plays a little silence where the client
// joined the sound channel, and reports all of it on standard output, one line each:
//   LISTENING <port>               the port is open (the one given, or for 0 a
//                                  free one)
//   ACTIVE cliprdr=1|0             a client is active; whether it joined the channel
//   DESKTOP <w>x<h>                the desktop's size at that activation
//   AUDIO playback=1|0 consoleaudio=1|0 rdpsnd=1|0   (once) whether the client
//                                  wants the sound played to it (its login info
//                                  says so), whether it asked to leave the sound
//                                  on the server, whether it joined the sound
//                                  channel (FreeRDP joins it with a back end that
//                                  plays nothing whenever it carries devices)
//   SOUND formats=<n>              a client that wants the sound answered on the
//                                  sound channel with n formats it can play;
//                                  silence is sent to it
//   LAYOUT <w>x<h>                 the client asked for this desktop size; the
//                                  desktop is resized (deactivation and reactivation
//                                  with the new size, as the protocol has it)
//   FORMATS <id> ...               the client's format list
//   TEXT <hex of UTF-8>            CF_UNICODETEXT the client sent
//   DIB <hex>                      CF_DIB the client sent, followed by
//   DIB-CHECK ok <w>x<h> <bits> tail=<n> | bad <why>
//                                  the DIB read strictly as the format is
//                                  documented (tail: bytes after the pixels)
//   DIB-BMP ok | bad <why>         the bitmap file FreeRDP's own clipboard makes
//                                  of the DIB (as servers on FreeRDP hand it on)
//                                  read the same way
//   OFFERED                        the client fetched what we offered
// Usage: rdpclippeer PORT|0 CERT KEY TEXT-AS-HEX-UTF-8 [DIB-AS-HEX]
//
// Why this and not a full server (measured on Debian 12, FreeRDP 2.11):
// - freerdp-shadow-cli, which the other session tests use, has no clipboard
//   channel and no display control channel at all (it offers sound, but its X11
//   back end never plays any).
// - Debian's xrdp with xorgxrdp has the channels, but serves them only inside a full
//   desktop session: it needs root to start, a system user, sesman and an Xorg
//   per login, and seeing what reached the remote clipboard means running a
//   clipboard tool inside that session. Several seconds per start and much to
//   install, for a test that only needs the channel's messages.
// - This peer needs nothing beyond libfreerdp-server2 (installed with the client
//   library's development package) and a self-signed certificate made by the
//   test; it starts in milliseconds and reports exactly what crossed the channel.
//   Its desktop is one colour (PaintColour), sent as uncompressed bitmaps.
// - Display control runs over the dynamic channel transport: the channel can only
//   be opened once the client has answered the transport's capabilities, which the
//   server library finds out in its channel manager's check; the layouts arrive on
//   the display server's own thread and are handed to the connection's thread,
//   which alone talks to the client's connection.
#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/codec/audio.h>
#include <freerdp/server/cliprdr.h>
#include <freerdp/server/disp.h>
#include <freerdp/server/rdpsnd.h>
#include <freerdp/settings.h>
#include <winpr/clipboard.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>
#include <winpr/wtsapi.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex OutLock;
std::string Cert, Key, Offer, OfferDib; // Offer: UTF-16LE with its terminating NUL

void Say(const std::string &line) {
  std::lock_guard<std::mutex> g(OutLock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Hex(const BYTE *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string FromHex(const char *hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += char(std::strtol(std::string(hex + i, 2).c_str(), nullptr, 16));
  return out;
}

// UTF-8 to UTF-16LE, enough for the texts the tests send (no surrogates needed
// for the Chinese characters they use, but handled anyway).
std::string Utf16(const std::string &s) {
  std::string out;
  auto put = [&out](unsigned v) {
    out += char(v & 0xff);
    out += char(v >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    unsigned cp;
    int n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xe0) cp = c & 0x1f, n = 2;
    else if (c < 0xf0) cp = c & 0x0f, n = 3;
    else cp = c & 0x07, n = 4;
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xd800 + (cp >> 10));
      put(0xdc00 + (cp & 0x3ff));
    } else {
      put(cp);
    }
  }
  put(0);
  return out;
}

std::string Utf8(const BYTE *data, size_t length) {
  std::string out;
  for (size_t i = 0; i + 1 < length; i += 2) {
    unsigned cp = data[i] | (data[i + 1] << 8);
    if (cp == 0) break;
    if (cp >= 0xd800 && cp < 0xdc00 && i + 3 < length) {
      const unsigned low = data[i + 2] | (data[i + 3] << 8);
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      i += 2;
    }
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) out += char(0xc0 | (cp >> 6)), out += char(0x80 | (cp & 0x3f));
    else if (cp < 0x10000)
      out += char(0xe0 | (cp >> 12)), out += char(0x80 | ((cp >> 6) & 0x3f)), out += char(0x80 | (cp & 0x3f));
    else
      out += char(0xf0 | (cp >> 18)), out += char(0x80 | ((cp >> 12) & 0x3f)), out += char(0x80 | ((cp >> 6) & 0x3f)),
          out += char(0x80 | (cp & 0x3f));
  }
  return out;
}

// The desktop's colour, as the tests expect it.
constexpr BYTE PAINT_R = 0x2e, PAINT_G = 0x8b, PAINT_B = 0x57;

// Made by the library with calloc: plain members only.
struct TPeer {
  rdpContext Base;
  HANDLE Vcm;
  CliprdrServerContext *Clip;
  bool Offered;
  DispServerContext *Disp;
  RdpsndServerContext *Snd;
  bool AudioSaid;
  // Set from the display server's thread: the size the client asked for.
  HANDLE ResizeEvent;
  UINT32 WantWidth, WantHeight;
};

std::mutex WantLock;

TPeer *PeerOf(CliprdrServerContext *clip) { return static_cast<TPeer *>(clip->custom); }

UINT ClientCapabilities(CliprdrServerContext *, const CLIPRDR_CAPABILITIES *) { return CHANNEL_RC_OK; }

UINT ClientFormatList(CliprdrServerContext *clip, const CLIPRDR_FORMAT_LIST *list) {
  CLIPRDR_FORMAT_LIST_RESPONSE answer{};
  answer.msgType = CB_FORMAT_LIST_RESPONSE;
  answer.msgFlags = CB_RESPONSE_OK;
  clip->ServerFormatListResponse(clip, &answer);
  std::string line = "FORMATS";
  UINT32 wanted = 0;
  for (UINT32 i = 0; i < list->numFormats; ++i) {
    const UINT32 id = list->formats[i].formatId;
    line += " " + std::to_string(id);
    if (id == CF_UNICODETEXT) wanted = id;
    if (id == CF_DIB && !wanted) wanted = id;
  }
  Say(line);
  if (wanted) {
    clip->lastRequestedFormatId = wanted;
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.msgType = CB_FORMAT_DATA_REQUEST;
    request.dataLen = 4;
    request.requestedFormatId = wanted;
    clip->ServerFormatDataRequest(clip, &request);
  }
  // Our own text goes out once the client has said what it has.
  TPeer *peer = PeerOf(clip);
  if (!peer->Offered && (!Offer.empty() || !OfferDib.empty())) {
    peer->Offered = true;
    CLIPRDR_FORMAT formats[2]{};
    UINT32 count = 0;
    if (!Offer.empty()) formats[count++].formatId = CF_UNICODETEXT;
    if (!OfferDib.empty()) formats[count++].formatId = CF_DIB;
    CLIPRDR_FORMAT_LIST offer{};
    offer.msgType = CB_FORMAT_LIST;
    offer.numFormats = count;
    offer.formats = formats;
    clip->ServerFormatList(clip, &offer);
  }
  return CHANNEL_RC_OK;
}

UINT ClientFormatListResponse(CliprdrServerContext *, const CLIPRDR_FORMAT_LIST_RESPONSE *) { return CHANNEL_RC_OK; }

UINT ClientFormatDataRequest(CliprdrServerContext *clip, const CLIPRDR_FORMAT_DATA_REQUEST *request) {
  CLIPRDR_FORMAT_DATA_RESPONSE response{};
  response.msgType = CB_FORMAT_DATA_RESPONSE;
  const std::string *data = request->requestedFormatId == CF_UNICODETEXT ? &Offer
                           : request->requestedFormatId == CF_DIB       ? &OfferDib
                                                                        : nullptr;
  if (data && !data->empty()) {
    response.msgFlags = CB_RESPONSE_OK;
    response.dataLen = UINT32(data->size());
    response.requestedFormatData = reinterpret_cast<const BYTE *>(data->data());
  } else {
    response.msgFlags = CB_RESPONSE_FAIL;
  }
  const UINT rc = clip->ServerFormatDataResponse(clip, &response);
  if (response.msgFlags == CB_RESPONSE_OK) Say("OFFERED");
  return rc;
}

UINT32 Le32(const BYTE *p) { return p[0] | p[1] << 8 | p[2] << 16 | UINT32(p[3]) << 24; }
UINT16 Le16(const BYTE *p) { return UINT16(p[0] | p[1] << 8); }

// A DIB read strictly: a documented header, plane count, depth and compression,
// colour masks and table where the header asks for them, a size of the pixels that
// is either left out or right, and every row there in full, the last one with its
// padding to four bytes. Bytes after the pixels are allowed, as the system's own
// clipboard hands out whole memory blocks. On success, where the pixels start.
std::string CheckDib(const BYTE *d, size_t n, size_t *pixelsAt = nullptr) {
  if (n < 40) return "bad short header";
  const UINT32 headerSize = Le32(d);
  if (headerSize != 40 && headerSize != 108 && headerSize != 124) return "bad header size " + std::to_string(headerSize);
  if (n < headerSize) return "bad short header";
  const INT32 width = INT32(Le32(d + 4)), height = INT32(Le32(d + 8));
  const UINT16 planes = Le16(d + 12), bits = Le16(d + 14);
  const UINT32 compression = Le32(d + 16), sizeImage = Le32(d + 20), used = Le32(d + 32);
  if (width <= 0 || height == 0) return "bad size";
  if (planes != 1) return "bad planes " + std::to_string(planes);
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return "bad depth " + std::to_string(bits);
  const bool fields = compression == 3;
  if (compression != 0 && !(fields && (bits == 16 || bits == 32))) return "bad compression " + std::to_string(compression);
  if (bits <= 8 && used > (1u << bits)) return "bad colour count";
  const size_t colours = bits <= 8 ? (used ? used : 1u << bits) : used;
  const size_t masks = fields && headerSize == 40 ? 12 : 0;
  const size_t stride = ((size_t(width) * bits + 31) / 32) * 4;
  const size_t rows = size_t(height < 0 ? -INT64(height) : height);
  if (sizeImage != 0 && sizeImage != stride * rows) return "bad image size " + std::to_string(sizeImage);
  if (sizeImage == 0 && compression != 0) return "bad image size 0";
  const size_t at = headerSize + masks + colours * 4;
  if (n < at + stride * rows) return "bad short pixels " + std::to_string(at + stride * rows - n);
  if (pixelsAt) *pixelsAt = at;
  return "ok " + std::to_string(width) + "x" + std::to_string(rows) + " " + std::to_string(bits) +
         " tail=" + std::to_string(n - at - stride * rows);
}

// The DIB as FreeRDP's clipboard turns it into a bitmap file: the file header must
// give the file's size and the place of the pixels, and the rest must read as above.
std::string CheckBmpOfDib(const BYTE *d, size_t n) {
  wClipboard *clipboard = ClipboardCreate();
  if (!clipboard) return "bad no clipboard";
  std::string verdict;
  UINT32 size = 0;
  BYTE *file = nullptr;
  if (ClipboardSetData(clipboard, CF_DIB, d, UINT32(n)))
    file = static_cast<BYTE *>(ClipboardGetData(clipboard, ClipboardGetFormatId(clipboard, "image/bmp"), &size));
  size_t pixelsAt = 0;
  if (!file || size < 14) verdict = "bad not converted";
  else if (file[0] != 'B' || file[1] != 'M') verdict = "bad signature";
  else if (Le32(file + 2) != size) verdict = "bad bfSize " + std::to_string(Le32(file + 2)) + " of " + std::to_string(size);
  else if ((verdict = CheckDib(file + 14, size - 14, &pixelsAt)).rfind("ok", 0) == 0)
    verdict = Le32(file + 10) == 14 + pixelsAt ? "ok" : "bad bfOffBits " + std::to_string(Le32(file + 10));
  free(file);
  ClipboardDestroy(clipboard);
  return verdict;
}

UINT ClientFormatDataResponse(CliprdrServerContext *clip, const CLIPRDR_FORMAT_DATA_RESPONSE *response) {
  if (response->msgFlags & CB_RESPONSE_FAIL) {
    Say("FAILED");
  } else if (clip->lastRequestedFormatId == CF_UNICODETEXT) {
    const std::string text = Utf8(response->requestedFormatData, response->dataLen);
    Say("TEXT " + Hex(reinterpret_cast<const BYTE *>(text.data()), text.size()));
  } else {
    Say("DIB " + Hex(response->requestedFormatData, response->dataLen));
    Say("DIB-CHECK " + CheckDib(response->requestedFormatData, response->dataLen));
    Say("DIB-BMP " + CheckBmpOfDib(response->requestedFormatData, response->dataLen));
  }
  return CHANNEL_RC_OK;
}

UINT MonitorLayout(DispServerContext *disp, const DISPLAY_CONTROL_MONITOR_LAYOUT_PDU *pdu) {
  if (pdu->NumMonitors < 1) return CHANNEL_RC_OK;
  auto *peer = static_cast<TPeer *>(disp->custom);
  const DISPLAY_CONTROL_MONITOR_LAYOUT &m = pdu->Monitors[0];
  Say("LAYOUT " + std::to_string(m.Width) + "x" + std::to_string(m.Height));
  {
    std::lock_guard<std::mutex> g(WantLock);
    peer->WantWidth = m.Width;
    peer->WantHeight = m.Height;
  }
  SetEvent(peer->ResizeEvent);
  return CHANNEL_RC_OK;
}

// Once the dynamic channel transport is ready: the display control channel, and
// the capabilities that tell the client it may send layouts.
void OpenDisplay(freerdp_peer *client) {
  auto *peer = reinterpret_cast<TPeer *>(client->context);
  if (peer->Disp || !WTSVirtualChannelManagerIsChannelJoined(peer->Vcm, "drdynvc") ||
      WTSVirtualChannelManagerGetDrdynvcState(peer->Vcm) != DRDYNVC_STATE_READY)
    return;
  peer->Disp = disp_server_context_new(peer->Vcm);
  if (!peer->Disp) return;
  peer->Disp->custom = peer;
  peer->Disp->rdpcontext = client->context;
  peer->Disp->MaxNumMonitors = 16;
  peer->Disp->MaxMonitorAreaFactorA = 8192;
  peer->Disp->MaxMonitorAreaFactorB = 8192;
  peer->Disp->DispMonitorLayout = MonitorLayout;
  if (peer->Disp->Open(peer->Disp) != CHANNEL_RC_OK || peer->Disp->DisplayControlCaps(peer->Disp) != CHANNEL_RC_OK)
    Say("DISP-OPEN-FAILED");
}

// On the connection's thread: the desktop takes the size the client asked for.
void ResizeDesktop(freerdp_peer *client) {
  auto *peer = reinterpret_cast<TPeer *>(client->context);
  UINT32 w, h;
  {
    std::lock_guard<std::mutex> g(WantLock);
    w = peer->WantWidth;
    h = peer->WantHeight;
  }
  rdpSettings *s = client->settings;
  if (w == 0 || h == 0 ||
      (w == freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth) &&
       h == freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight)))
    return;
  freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, w);
  freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, h);
  // The library's sender deactivates the client and reactivates it at the new size.
  if (!client->update->DesktopResize(client->context)) Say("RESIZE-FAILED");
}

// The whole desktop in PaintColour, as uncompressed 32-bit bitmaps of 64x64 tiles,
// one update per row of tiles (well under the client's largest update).
void Paint(freerdp_peer *client) {
  rdpSettings *s = client->settings;
  const UINT32 width = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
  const UINT32 height = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
  std::vector<BYTE> tile(64 * 64 * 4);
  for (size_t i = 0; i < tile.size(); i += 4) {
    tile[i] = PAINT_B;
    tile[i + 1] = PAINT_G;
    tile[i + 2] = PAINT_R;
    tile[i + 3] = 0xff;
  }
  for (UINT32 y = 0; y < height; y += 64) {
    std::vector<BITMAP_DATA> rects;
    for (UINT32 x = 0; x < width; x += 64) {
      BITMAP_DATA b{};
      b.destLeft = x;
      b.destTop = y;
      b.width = std::min<UINT32>(64, width - x);
      b.height = std::min<UINT32>(64, height - y);
      b.destRight = x + b.width - 1;
      b.destBottom = y + b.height - 1;
      b.bitsPerPixel = 32;
      b.bitmapLength = b.width * b.height * 4;
      b.bitmapDataStream = tile.data();
      b.compressed = FALSE;
      rects.push_back(b);
    }
    BITMAP_UPDATE update{};
    update.count = update.number = UINT32(rects.size());
    update.rectangles = rects.data();
    update.skipCompression = TRUE;
    if (!client->update->BitmapUpdate(client->context, &update)) {
      Say("PAINT-FAILED");
      return;
    }
  }
}

// The client can play what it was offered: a tenth of a second of silence in the
// first format both sides know.
void SoundActivated(RdpsndServerContext *snd) {
  Say("SOUND formats=" + std::to_string(snd->num_client_formats));
  for (UINT16 i = 0; i < snd->num_client_formats; ++i) {
    if (!audio_format_compatible(snd->src_format, &snd->client_formats[i])) continue;
    if (snd->SelectFormat(snd, i) != CHANNEL_RC_OK) return;
    const AUDIO_FORMAT &f = *snd->src_format;
    const int frames = int(f.nSamplesPerSec / 10);
    std::vector<BYTE> silence(size_t(frames) * f.nChannels * f.wBitsPerSample / 8);
    snd->SendSamples(snd, silence.data(), frames, 0);
    return;
  }
}

void StartSound(TPeer *peer) {
  peer->Snd = rdpsnd_server_context_new(peer->Vcm);
  if (!peer->Snd) return;
  peer->Snd->data = peer;
  peer->Snd->rdpcontext = &peer->Base;
  // Plain PCM, 44.1 kHz, 16-bit stereo: what every client back end plays. The
  // context frees the list.
  peer->Snd->server_formats = audio_formats_new(1);
  if (!peer->Snd->server_formats) return;
  peer->Snd->server_formats[0] = AUDIO_FORMAT{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0, nullptr};
  peer->Snd->num_server_formats = 1;
  peer->Snd->src_format = &peer->Snd->server_formats[0];
  peer->Snd->Activated = SoundActivated;
  if (peer->Snd->Initialize(peer->Snd, TRUE) != CHANNEL_RC_OK) Say("RDPSND-START-FAILED");
}

BOOL PostConnect(freerdp_peer *) { return TRUE; }

BOOL Activate(freerdp_peer *client) {
  auto *peer = reinterpret_cast<TPeer *>(client->context);
  const bool joined = WTSVirtualChannelManagerIsChannelJoined(peer->Vcm, CLIPRDR_SVC_CHANNEL_NAME);
  Say(std::string("ACTIVE cliprdr=") + (joined ? "1" : "0"));
  rdpSettings *s = client->settings;
  Say("DESKTOP " + std::to_string(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth)) + "x" +
      std::to_string(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight)));
  if (!peer->AudioSaid) {
    peer->AudioSaid = true;
    const bool joined = WTSVirtualChannelManagerIsChannelJoined(peer->Vcm, "rdpsnd");
    const bool playback = freerdp_settings_get_bool(s, FreeRDP_AudioPlayback);
    Say(std::string("AUDIO playback=") + (playback ? "1" : "0") + " consoleaudio=" +
        (freerdp_settings_get_bool(s, FreeRDP_RemoteConsoleAudio) ? "1" : "0") + " rdpsnd=" + (joined ? "1" : "0"));
    // As a server should: no sound for a client that said it plays none.
    if (joined && playback) StartSound(peer);
  }
  Paint(client);
  if (joined && !peer->Clip) {
    peer->Clip = cliprdr_server_context_new(peer->Vcm);
    if (!peer->Clip) return TRUE;
    peer->Clip->custom = peer;
    peer->Clip->rdpcontext = client->context;
    peer->Clip->useLongFormatNames = TRUE;
    peer->Clip->ClientCapabilities = ClientCapabilities;
    peer->Clip->ClientFormatList = ClientFormatList;
    peer->Clip->ClientFormatListResponse = ClientFormatListResponse;
    peer->Clip->ClientFormatDataRequest = ClientFormatDataRequest;
    peer->Clip->ClientFormatDataResponse = ClientFormatDataResponse;
    if (peer->Clip->Start(peer->Clip) != CHANNEL_RC_OK) Say("CLIPRDR-START-FAILED");
  }
  return TRUE;
}

void Serve(freerdp_peer *client) {
  client->ContextSize = sizeof(TPeer);
  if (!freerdp_peer_context_new(client)) {
    freerdp_peer_free(client);
    return;
  }
  auto *peer = reinterpret_cast<TPeer *>(client->context);
  peer->Vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
  peer->Clip = nullptr;
  peer->Offered = false;
  peer->Disp = nullptr;
  peer->Snd = nullptr;
  peer->AudioSaid = false;
  peer->ResizeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  rdpSettings *s = client->settings;
  freerdp_settings_set_string(s, FreeRDP_CertificateFile, Cert.c_str());
  freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, Key.c_str());
  freerdp_settings_set_string(s, FreeRDP_RdpKeyFile, Key.c_str());
  freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, FALSE);
  freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
  client->PostConnect = PostConnect;
  client->Activate = Activate;
  if (peer->Vcm && peer->ResizeEvent && client->Initialize(client)) {
    for (;;) {
      HANDLE handles[MAXIMUM_WAIT_OBJECTS];
      DWORD count = client->GetEventHandles(client, handles, MAXIMUM_WAIT_OBJECTS - 2);
      if (count == 0) break;
      handles[count++] = WTSVirtualChannelManagerGetEventHandle(peer->Vcm);
      handles[count++] = peer->ResizeEvent;
      if (WaitForMultipleObjects(count, handles, FALSE, INFINITE) == WAIT_FAILED) break;
      if (!client->CheckFileDescriptor(client)) break;
      if (!WTSVirtualChannelManagerCheckFileDescriptor(peer->Vcm)) break;
      if (client->activated) OpenDisplay(client);
      if (WaitForSingleObject(peer->ResizeEvent, 0) == WAIT_OBJECT_0) {
        ResetEvent(peer->ResizeEvent);
        ResizeDesktop(client);
      }
    }
  }
  if (peer->Disp) {
    peer->Disp->Close(peer->Disp);
    disp_server_context_free(peer->Disp);
  }
  if (peer->Snd) {
    peer->Snd->Stop(peer->Snd);
    rdpsnd_server_context_free(peer->Snd);
  }
  if (peer->Clip) {
    peer->Clip->Stop(peer->Clip);
    cliprdr_server_context_free(peer->Clip);
  }
  client->Disconnect(client);
  if (peer->Vcm) WTSCloseServer(peer->Vcm);
  if (peer->ResizeEvent) CloseHandle(peer->ResizeEvent);
  freerdp_peer_context_free(client);
  freerdp_peer_free(client);
}

BOOL Accepted(freerdp_listener *, freerdp_peer *client) {
  std::thread(Serve, client).detach();
  return TRUE;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    std::fputs("usage: rdpclippeer PORT|0 CERT KEY TEXT-AS-HEX-UTF-8 [DIB-AS-HEX]\n", stderr);
    return 2;
  }
  Cert = argv[2];
  Key = argv[3];
  const std::string text = FromHex(argv[4]);
  if (!text.empty()) Offer = Utf16(text);
  if (argc == 6) OfferDib = FromHex(argv[5]);
  // The library's log would mix with the report.
  WLog_SetLogLevel(WLog_GetRoot(), WLOG_OFF);
  winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
  WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
  freerdp_listener *listener = freerdp_listener_new();
  listener->PeerAccepted = Accepted;
  // Bound here rather than by the library: port 0 then takes a free port at once,
  // where a port looked up first could be taken by another program (a server, or
  // any outgoing connection) before the bind.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(UINT16(std::atoi(argv[1])));
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      !listener->OpenFromSocket(listener, fd)) {
    std::fputs("cannot listen\n", stderr);
    return 1;
  }
  Say("LISTENING " + std::to_string(ntohs(address.sin_port)));
  for (;;) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    const DWORD count = listener->GetEventHandles(listener, handles, MAXIMUM_WAIT_OBJECTS);
    if (count == 0 || WaitForMultipleObjects(count, handles, FALSE, INFINITE) == WAIT_FAILED) break;
    if (!listener->CheckFileDescriptor(listener)) break;
  }
  listener->Close(listener);
  freerdp_listener_free(listener);
  return 0;
}
