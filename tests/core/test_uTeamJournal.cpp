// The team journal on its own: a damaged or torn tail is cut off and every
// whole record before it is kept; a rewrite replaces the file whole.
#include "testsupport.h"

#include "uTeamJournal.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {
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

TEST(TeamJournal, ADamagedTailIsCutOffAndWholeRecordsStay) {
  const std::vector<TTeamChange> three{Change(0), Change(1), Change(2)};
  struct TCase {
    const char *Name;
    std::function<QByteArray(QByteArray)> Damage;
    size_t Kept;
  };
  const TCase cases[] = {
      {"whole", [](QByteArray b) { return b; }, 3},
      {"last record torn", [](QByteArray b) { return b.chopped(5); }, 2},
      {"only a header of a fourth", [](QByteArray b) { return b + TTeamJournal::EncodeRecord("{}").left(10); }, 3},
      {"a bit flipped in the second", [](QByteArray b) { b[b.size() / 2] = char(b[b.size() / 2] ^ 0x20); return b; }, 1},
      {"zeros after a crash", [](QByteArray b) { return b + QByteArray(4096, '\0'); }, 3},
      {"a record that is no change", [](QByteArray b) { return b + TTeamJournal::EncodeRecord("{\"op\":\"x\"}"); }, 3},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTestFolder dir;
    const QString path = dir.File(TEAM_JOURNAL_FILE_NAME);
    {
      TTeamJournal j;
      j.Open(path);
      j.Append(three);
    }
    dir.Write(TEAM_JOURNAL_FILE_NAME, tc.Damage(dir.Read(TEAM_JOURNAL_FILE_NAME)));
    TTeamJournal j;
    j.Open(path);
    ASSERT_EQ(j.Changes().size(), tc.Kept);
    for (size_t i = 0; i < tc.Kept; ++i) EXPECT_EQ(j.Changes()[i], three[i]);
    // What comes after lands behind the kept records, and all of it reads back.
    const TTeamChange seven = Change(7);
    j.Append(seven);
    j.Close();
    TTeamJournal again;
    again.Open(path);
    ASSERT_EQ(again.Changes().size(), tc.Kept + 1);
    EXPECT_EQ(again.Changes().back(), seven);
    EXPECT_EQ(again.DroppedBytes(), 0);
  }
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
  j.Rewrite({conflict});
  j.Append(Change(3));
  EXPECT_EQ(j.PendingCount(), 1);
  EXPECT_EQ(j.ConflictCount(), 1);
  j.Close();
  TTeamJournal back;
  back.Open(path);
  ASSERT_EQ(back.Changes().size(), 2u);
  EXPECT_EQ(back.Changes()[0], conflict);
  EXPECT_EQ(back.Changes()[1].Key, Change(3).Key);
}

TEST(TeamJournal, SettledAndChangedRecordsReadBackAsTheListInMemory) {
  struct TCase {
    const char *Name;
    std::function<std::vector<TTeamChange>(std::vector<TTeamChange>)> Settle;
  };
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
    expected.push_back(j.Changes().back());
    j.Close();
    for (const bool compact : {false, true}) {
      TTeamJournal back;
      back.Open(path);
      EXPECT_EQ(back.Changes(), expected) << compact;
      if (compact) EXPECT_EQ(back.Stale(), 0);
      back.Compact();
    }
    EXPECT_EQ(dir.Read(TEAM_JOURNAL_FILE_NAME).size(), [&] {
      qsizetype n = 0;
      for (const TTeamChange &c : expected) n += TTeamJournal::EncodeRecord(c.ToJson()).size();
      return n;
    }());
  }
}
