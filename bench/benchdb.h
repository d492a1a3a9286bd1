// The generated database the benchmarks share: 10,000 servers in 200 folders and
// 100 ID cards, with the members and null members real files carry.
#pragma once

#include <QByteArray>

inline constexpr int BENCH_FOLDERS = 200;
inline constexpr int BENCH_SERVERS_PER_FOLDER = 50;
inline constexpr int BENCH_ID_CARDS = 100;

// The file's bytes as the program saves them: byte-order mark and JSON text. Larger
// databases keep the 200 folders and put more servers into each.
QByteArray MakeBenchDatabase(int serversPerFolder = BENCH_SERVERS_PER_FOLDER);
