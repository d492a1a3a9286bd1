// The team journal on its own: a torn tail is cut off, a damaged record is
// skipped and kept aside, and every whole record is kept; a rewrite replaces
// the file whole.
#include "testsupport.h"

#include "uTeamJournal.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {
// Builds a change whose fields all come from n: the op cycles with n % 3, so Change(0) is Put,
// Change(1) is Move and Change(2) is Delete, and key, position and base carry n. The members hold
// non-ASCII text. Each call asks NewId for its Id, which is why a rebuilt Change(3) is later
// compared by Key alone.
TTeamChange Change(int n) {
  TTeamChange c;
  c.Id = TTeamChange::NewId();
  c.Op = n % 3 == 0 ? TTeamOp::Put : n % 3 == 1 ? TTeamOp::Move : TTeamOp::Delete;
  c.Key = QStringLiteral("{K%1}").arg(n);
  c.Parent = QStringLiteral("{P}");
  c.Position = n + 0.5;
  c.Kind = 2;
  c.Members = QByteArray("{\"title\":\"服务器") + QByteArray::number(n) + "\"}";
  c.Base = 1000000000000LL + n;
  return c;
}
} // namespace

TEST(TeamJournal, ATornTailIsCutOffAndADamagedRecordCostsOnlyItself) {
  // These three records are written and then damaged. Kept holds indices into this vector, naming
  // the records expected to survive, in order.
  const std::vector<TTeamChange> three{Change(0), Change(1), Change(2)};
  const QByteArray junk = "not a journal record at all\n";
  struct TCase {
    const char *Name;
    std::function<QByteArray(QByteArray)> Damage;
    std::vector<int> Kept;
    QByteArray Aside; // what goes to the .damaged file; "?" for some bytes
  };
  // Each case damages the bytes of the three records. A torn tail, a lone fourth header or
  // trailing zeros are cut off and nothing is set aside. A flipped bit or an overwritten magic
  // costs only the record it hits. Junk between records or a non-change record is set aside byte
  // for byte.
  const TCase cases[] = {
      {"whole", [](QByteArray b) { return b; }, {0, 1, 2}, {}},
      {"last record torn", [](QByteArray b) { return b.chopped(5); }, {0, 1}, {}},
      {"only a header of a fourth", [](QByteArray b) { return b + TTeamJournal::EncodeRecord("{}").left(10); }, {0, 1, 2}, {}},
      {"zeros after a crash", [](QByteArray b) { return b + QByteArray(4096, '\0'); }, {0, 1, 2}, {}},
      {"a bit flipped in the second", [](QByteArray b) { b[b.size() / 2] = char(b[b.size() / 2] ^ 0x20); return b; }, {0, 2}, "?"},
      {"the first's magic overwritten", [](QByteArray b) { b[0] = 'X'; return b; }, {1, 2}, "?"},
      {"bytes between the first and the second",
       [&](QByteArray b) { return b.insert(TTeamJournal::EncodeRecord(Change(0).ToJson()).size(), junk); }, {0, 1, 2}, junk},
      {"a record that is no change", [](QByteArray b) { return b + TTeamJournal::EncodeRecord("{\"op\":\"x\"}"); }, {0, 1, 2},
       TTeamJournal::EncodeRecord("{\"op\":\"x\"}")},
      {"a file that is no journal", [&](QByteArray) { return junk; }, {}, junk},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTestFolder dir;
    const QString path = dir.File(TEAM_JOURNAL_FILE_NAME);
    // Unlike path, this name is relative to the folder, as dir.Exists and dir.Read expect.
    const QString aside = TEAM_JOURNAL_FILE_NAME + QStringLiteral(".damaged");
    {
      // The block ends j's life before the bytes are read back and damaged.
      TTeamJournal j;
      j.Open(path);
      j.Append(three);
    }
    const QByteArray damaged = tc.Damage(dir.Read(TEAM_JOURNAL_FILE_NAME));
    dir.Write(TEAM_JOURNAL_FILE_NAME, damaged);
    // A reader skips the same records and writes nothing.
    TTeamJournal reader;
    // The second argument opens the journal as a reader. Comparing the file with damaged, and
    // checking that no aside file exists, shows it neither truncated nor moved anything.
    reader.Open(path, true);
    EXPECT_EQ(reader.Changes().size(), tc.Kept.size());
    EXPECT_EQ(dir.Read(TEAM_JOURNAL_FILE_NAME), damaged);
    EXPECT_FALSE(dir.Exists(aside));

    TTeamJournal j;
    // A writer on the same damaged file keeps exactly the Kept records, in their original order.
    j.Open(path);
    ASSERT_EQ(j.Changes().size(), tc.Kept.size());
    for (size_t i = 0; i < tc.Kept.size(); ++i) EXPECT_EQ(j.Changes()[i], three[size_t(tc.Kept[i])]);
    // Only bytes that were set aside count as damage, so torn or zero-padded tails leave
    // DamagedBytes at zero.
    EXPECT_EQ(j.DamagedBytes() > 0, !tc.Aside.isEmpty());
    if (tc.Aside.isEmpty()) {
      EXPECT_FALSE(dir.Exists(aside));
    } else if (tc.Aside == "?") {
      EXPECT_FALSE(dir.Read(aside).isEmpty());
    } else {
      EXPECT_EQ(dir.Read(aside), tc.Aside);
    }
    // What comes after lands behind the kept records, and all of it reads back;
    // the damage is told once.
    const TTeamChange seven = Change(7);
    // The new record must follow the last kept one. Leftover torn bytes ahead of it would make the
    // reopen below report loss.
    j.Append(seven);
    j.Close();
    TTeamJournal again;
    again.Open(path);
    ASSERT_EQ(again.Changes().size(), tc.Kept.size() + 1);
    EXPECT_EQ(again.Changes().back(), seven);
    // Zero dropped and zero damaged bytes on the reopen show the writer's first open already
    // rewrote the file clean, so the damage is reported only once.
    EXPECT_EQ(again.DroppedBytes(), 0);
    EXPECT_EQ(again.DamagedBytes(), 0);
  }
}

// One bad record among many: every record after it is still there.
TEST(TeamJournal, OneDamagedRecordInTheMiddleOfTenCostsOne) {
  TTestFolder dir;
  const QString path = dir.File(TEAM_JOURNAL_FILE_NAME);
  std::vector<TTeamChange> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(Change(i));
  {
    TTeamJournal j;
    j.Open(path);
    for (const TTeamChange &c : ten) j.Append(c);
  }
  QByteArray bytes = dir.Read(TEAM_JOURNAL_FILE_NAME);
  qsizetype third = 0;
  // third is the byte offset where record index 2 starts, the sum of the encoded sizes of records
  // 0 and 1. A bit flipped 30 bytes past it lands inside that record.
  for (int i = 0; i < 2; ++i) third += TTeamJournal::EncodeRecord(ten[size_t(i)].ToJson()).size();
  bytes[third + 30] = char(bytes[third + 30] ^ 0x01);
  dir.Write(TEAM_JOURNAL_FILE_NAME, bytes);
  TTeamJournal j;
  j.Open(path);
  std::vector<TTeamChange> expected = ten;
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(j.Changes(), expected);
  // DamagedBytes equals the full encoded length of the hit record, so reading resumes exactly at
  // the fourth record.
  EXPECT_EQ(j.DamagedBytes(), TTeamJournal::EncodeRecord(ten[2].ToJson()).size());
}

TEST(TeamJournal, RewriteKeepsConflictsAndAppendsGoOnAfterIt) {
  TTestFolder dir;
  const QString path = dir.File(TEAM_JOURNAL_FILE_NAME);
  TTeamJournal j;
  j.Open(path);
  j.Append({Change(0), Change(1), Change(2)});
  TTeamChange conflict = j.Changes()[1];
  conflict.Conflict = true;
  conflict.TheirVersion = 42;
  // Rewrite replaces the whole file with only the conflicting change.
  j.Rewrite({conflict});
  j.Append(Change(3));
  // Two changes are held, but only one is pending, so the conflict is counted apart from pending
  // changes.
  EXPECT_EQ(j.PendingCount(), 1);
  EXPECT_EQ(j.ConflictCount(), 1);
  j.Close();
  TTeamJournal back;
  back.Open(path);
  ASSERT_EQ(back.Changes().size(), 2u);
  EXPECT_EQ(back.Changes()[0], conflict);
  // Change(3) draws a new Id when rebuilt, so only the Key can match.
  EXPECT_EQ(back.Changes()[1].Key, Change(3).Key);
}

TEST(TeamJournal, SettledAndChangedRecordsReadBackAsTheListInMemory) {
  struct TCase {
    const char *Name;
    std::function<std::vector<TTeamChange>(std::vector<TTeamChange>)> Settle;
  };
  // Each case maps the journal's three changes to the list that should remain. Cases drop
  // confirmed ones, mark a conflict, move a base, leave all unchanged, or add a change the journal
  // never held.
  const TCase cases[] = {
      {"first confirmed", [](auto l) { l.erase(l.begin()); return l; }},
      {"all confirmed", [](auto) { return std::vector<TTeamChange>{}; }},
      {"middle a conflict, last a new base",
       [](auto l) {
         l[1].Conflict = true;
         l[1].TheirVersion = 42;
         l[2].Base = 77;
         return l;
       }},
      {"nothing changed", [](auto l) { return l; }},
      {"a change not in the journal", [](auto l) { l.insert(l.begin() + 1, Change(9)); return l; }},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTestFolder dir;
    const QString path = dir.File(TEAM_JOURNAL_FILE_NAME);
    TTeamJournal j;
    j.Open(path);
    j.Append({Change(0), Change(1), Change(2)});
    std::vector<TTeamChange> expected = tc.Settle(j.Changes());
    j.Settle(expected);
    EXPECT_EQ(j.Changes(), expected);
    // Settled twice (a crash before the mark is read back) changes nothing more.
    j.Settle(expected);
    j.Append(Change(3));
    // The appended change is taken from the journal rather than rebuilt, so its Id matches.
    expected.push_back(j.Changes().back());
    j.Close();
    // The first pass reads the settled file and then compacts it. The second pass checks that the
    // compacted file reads the same list and that Stale is 0.
    for (const bool compact : {false, true}) {
      TTeamJournal back;
      back.Open(path);
      EXPECT_EQ(back.Changes(), expected) << compact;
      if (compact) EXPECT_EQ(back.Stale(), 0);
      back.Compact();
    }
    // After compaction the file size is exactly the sum of the expected records' encodings, so no
    // superseded record or settle mark remains.
    EXPECT_EQ(dir.Read(TEAM_JOURNAL_FILE_NAME).size(), [&] {
      qsizetype n = 0;
      for (const TTeamChange &c : expected) n += TTeamJournal::EncodeRecord(c.ToJson()).size();
      return n;
    }());
  }
}

// The cache's summary, read without keeping its rows, agrees with the whole
// read, and a file that is no cache says so.
TEST(TeamCache, TheSummaryCountsTheRowsAndTellsAFileThatIsNoCache) {
  TTestFolder dir;
  TTeamDoc::TCacheImage image;
  image.LastVersion = 9876543210LL;
  // Brackets and braces inside this string must not be mistaken for structure by the summary
  // reader.
  image.KeyParams = R"({"schema":1,"salt":"c2FsdA==","note":"a [ { string"})";
  for (int i = 0; i < 1500; ++i) {
    TTeamRow r;
    r.Key = QStringLiteral("{K%1}").arg(i);
    r.Parent = i % 3 ? QStringLiteral("{K0}") : QString();
    r.Kind = 2;
    // Braces, brackets, quotes and backslashes in strings are text, not structure.
    r.Members = QByteArray("{\"title\":\"s") + QByteArray::number(i) + R"( {[\"\\]} ","data":[{"x":1}]})";
    r.ChangedBy = QStringLiteral("人\"}");
    image.Rows.push_back(r);
  }
  struct TCase {
    const char *Name;
    QByteArray Bytes;
    bool Ok;
    qsizetype Rows;
    int64_t Version;
  };
  const QByteArray whole = TTeamDoc::EncodeCache(image);
  TTeamDoc::TCacheImage empty;
  // The cases are a full cache, an empty image (zero rows, version 0), half a file, a format field
  // changed to 2, and plain text.
  const TCase cases[] = {
      {"1500 rows", whole, true, 1500, 9876543210LL},
      {"no rows", TTeamDoc::EncodeCache(empty), true, 0, 0},
      {"cut short", whole.left(whole.size() / 2), false, 0, 0},
      {"another format", QByteArray(whole).replace("\"format\":1", "\"format\":2"), false, 0, 0},
      {"no cache at all", "hello", false, 0, 0},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    dir.Write(TEAM_CACHE_FILE_NAME, tc.Bytes);
    // Starting at -1 makes a success that never set rows or version fail the checks below.
    qsizetype rows = -1;
    int64_t version = -1;
    QString error;
    EXPECT_EQ(TTeamDoc::ReadCacheSummary(dir.File(TEAM_CACHE_FILE_NAME), &rows, &version, &error), tc.Ok) << error.toStdString();
    if (!tc.Ok) {
      EXPECT_FALSE(error.isEmpty());
      continue;
    }
    EXPECT_EQ(rows, tc.Rows);
    EXPECT_EQ(version, tc.Version);
    TTeamDoc::TCacheImage read;
    // The full read must find as many rows as the summary counted.
    ASSERT_TRUE(TTeamDoc::ReadCache(dir.File(TEAM_CACHE_FILE_NAME), &read));
    EXPECT_EQ(qsizetype(read.Rows.size()), rows);
  }
}

// The temporary file of a rewrite killed before its rename goes with the next
// opening by the writer; a reader leaves it.
TEST(TeamJournal, ARewritesLeftoverTemporaryFileIsRemovedByTheWriter) {
  TTestFolder dir;
  const QString path = dir.File(TEAM_JOURNAL_FILE_NAME);
  {
    TTeamJournal j;
    j.Open(path);
    j.Append(Change(0));
  }
  // This name is the journal's name with a random part and .tmp appended. The other file shares
  // that suffix on another base name and must survive.
  const QString left = TEAM_JOURNAL_FILE_NAME + QStringLiteral(".a1B2c3.tmp");
  const QString other = QStringLiteral("SvrDB.json.a1B2c3.tmp");
  dir.Write(left, "half a journal");
  dir.Write(other, "not ours");
  TTeamJournal reader;
  // A reader leaves the leftover in place.
  reader.Open(path, true);
  EXPECT_TRUE(dir.Exists(left));
  TTeamJournal j;
  // The writer's open removes only the journal's own leftover and still reads the one record.
  j.Open(path);
  EXPECT_FALSE(dir.Exists(left));
  EXPECT_TRUE(dir.Exists(other));
  EXPECT_EQ(j.Changes().size(), 1u);
}
