/*
 * Exercises TQJson through gtest: parsing and encoding round trips, name and path lookups, typed
 * reads and writes, tree edits (add, move, remove, copy, assign), parse limits and errors, and the
 * per-item changed mark. Most tests build a document from literal text with Doc, change it through
 * the API and compare Compact encodings. Encoding keeps member order, so one string compare checks
 * both content and order. Ownership follows the API: Remove and Detach hand back an item the
 * caller deletes, while Insert and AddItem are given released pointers and keep them.
 */
#include "uQJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace {
// Builds a document from UTF-8 literal text with Parse, so malformed text makes the test throw
// EJsonError rather than go on with an empty tree.
std::unique_ptr<TQJson> Doc(const char *json) {
  auto d = std::make_unique<TQJson>();
  d->Parse(QString::fromUtf8(json));
  return d;
}
// Compact form has no whitespace; EncodeUtf8(true) gives the two-space indented form checked in
// the first test.
std::string Compact(const TQJson &j) { return j.EncodeUtf8(false); }
} // namespace

TEST(QJson, ParseKeepsOrderAndEncodesWithTwoSpacesAndRawNonAscii) {
  // The input mixes a non-ASCII name and value, an empty array and object, every scalar type and
  // an escaped quote and newline, so one compare covers order, escaping and raw non-ASCII output
  // together.
  auto d = Doc(R"({"z":1,"a":{"名":"服务器","e":[]},"m":[true,null,1.5,"x\"\n"],"o":{}})");
  EXPECT_EQ(Compact(*d), R"({"z":1,"a":{"名":"服务器","e":[]},"m":[true,null,1.5,"x\"\n"],"o":{}})");
  // Empty containers stay as [] and {} on one line even in indented form, and a colon is followed
  // by one space.
  EXPECT_EQ(d->EncodeUtf8(true), "{\n  \"z\": 1,\n  \"a\": {\n    \"名\": \"服务器\",\n    \"e\": []\n  },\n"
                                 "  \"m\": [\n    true,\n    null,\n    1.5,\n    \"x\\\"\\n\"\n  ],\n  \"o\": {}\n}");
  // Encoding then parsing gives the same document back, types included.
  TQJson again;
  again.ParseUtf8(d->EncodeUtf8(true));
  EXPECT_EQ(Compact(again), Compact(*d));
  // 1.5 must come back as Float after the indented round trip, not merely as equal text.
  EXPECT_EQ(again.ItemByPath("m")->Items(2)->DataType(), TJsonType::Float);
}

TEST(QJson, NameLookupCreatesNothingPathLookupCreatesNullMembers) {
  auto d = Doc(R"({"PublicParam":{"email":"a"},"Key":1})");
  // "key" misses "Key", so lookups by name are case-sensitive.
  EXPECT_EQ(d->ItemByName("key"), nullptr) << "names compare with case";
  // Paths split on dots; a missing last segment gives nullptr rather than a new member.
  EXPECT_EQ(d->ItemByPath("PublicParam.encryption"), nullptr);
  EXPECT_EQ(d->IntByPath("PublicParam.intervaltime", 5), 5);
  EXPECT_FALSE(d->BoolByPath("PublicParam.encryption", false));
  EXPECT_EQ(Compact(*d), R"({"PublicParam":{"email":"a"},"Key":1})") << "typed reads must not create members";

  // ForcePath creates each missing segment; here only the leaf is new, and it is null.
  TQJson *made = d->ForcePath("PublicParam.encryption");
  EXPECT_TRUE(made->IsNull());
  // Missing intermediate segments become objects, appended after the existing members, as the next
  // compare shows.
  d->ForcePath("New.Deep.leaf");
  EXPECT_EQ(Compact(*d), R"({"PublicParam":{"email":"a","encryption":null},"Key":1,"New":{"Deep":{"leaf":null}}})");
  EXPECT_EQ(d->ForcePath("PublicParam.email")->AsString(), "a") << "an existing member is returned, not replaced";
}

TEST(QJson, TypedReadsOfNullAndWrongTypes) {
  auto d = Doc(R"({"n":null,"s":"abc","num":"42","i":7,"f":2.75,"b":true,"o":{"x":1},"a":[1]})");
  struct Case {
    const char *name;
    QString asString;
    int64_t asInt;
    bool asBool;
    int64_t intByNameDef99;
  };
  // Each row gives AsString, AsInt64, AsBoolean and IntByName with default 99. For example "f"
  // (2.75) reads as 2 because the fraction is dropped, the text "42" converts to 42, while "s" has
  // no number and gives the default 99. Null gives 0 rather than the default, and only the missing
  // name, objects and arrays fall back to 99.
  const Case cases[] = {
      {"n", "", 0, false, 0},         {"s", "abc", 0, false, 99},   {"num", "42", 42, true, 42},
      {"i", "7", 7, true, 7},         {"f", "2.75", 2, true, 2},    {"b", "true", 1, true, 1},
      {"o", "{\"x\":1}", 0, false, 99}, {"a", "[1]", 0, false, 99}, {"missing", "", 0, false, 99},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TQJson *item = d->ItemByName(c.name);
    // The missing name has no item, so only the IntByName check runs for it.
    if (item) {
      EXPECT_EQ(item->AsString(), c.asString);
      EXPECT_EQ(item->AsInt64(), c.asInt);
      EXPECT_EQ(item->AsBoolean(), c.asBool);
    }
    EXPECT_EQ(d->IntByName(c.name, 99), c.intByNameDef99);
  }
  EXPECT_EQ(d->ValueByName("missing", "def"), "def");
  EXPECT_EQ(d->ValueByName("n", "def"), "") << "null reads as empty text";
  EXPECT_TRUE(d->BoolByName("s", true)) << "unreadable as boolean gives the default";
}

TEST(QJson, TypedWritesReplaceValueAndType) {
  auto d = Doc(R"({"v":{"deep":[1,2]}})");
  TQJson *v = d->ItemByName("v");
  // Setting a scalar on an object discards its children along with the type.
  v->SetAsInteger(3);
  EXPECT_EQ(Compact(*d), R"({"v":3})");
  // A string set and then replaced by a boolean leaves only the boolean.
  v->SetAsString("x");
  v->SetAsBoolean(false);
  EXPECT_EQ(Compact(*d), R"({"v":false})");
  v->SetNull();
  EXPECT_EQ(Compact(*d), R"({"v":null})");
}

TEST(QJson, AppendNamesObjectChildrenButNotArrayElements) {
  TQJson root;
  TQJson *arr = root.AddArray("data");
  // Add() with no name makes an unnamed array element; Add(name, value) on that element makes a
  // named object member.
  TQJson *el = arr->Add();
  el->Add("title", "a");
  arr->Add()->SetAsInteger(5);
  EXPECT_EQ(Compact(root), R"({"data":[{"title":"a"},5]})");
  EXPECT_EQ(el->Parent(), arr) << "a record's parent is the data array";
  // ItemIndex is the item's position in its parent, here the second element, 1.
  EXPECT_EQ(arr->Items(1)->ItemIndex(), 1);
}

TEST(QJson, DeepCopyIsIndependentAndDropsTheRunTimeLink) {
  auto d = Doc(R"({"r":{"key":"k","data":[{"t":1}]}})");
  TQJson *r = d->ItemByName("r");
  // The probe address is only a non-null marker stored in FPingThd; nothing here dereferences it.
  int probe = 0;
  r->FPingThd = reinterpret_cast<TPingThread *>(&probe);
  // The copy of a member keeps its name "r" but has no parent, and its FPingThd is null even
  // though the source's is set.
  std::unique_ptr<TQJson> c(r->Copy());
  EXPECT_EQ(c->Name(), "r");
  EXPECT_EQ(c->FPingThd, nullptr);
  c->ForcePath("key")->SetAsString("changed");
  // Changing the copy's "key" leaves the source's "k", so the copy shares no children.
  EXPECT_EQ(r->ValueByName("key", ""), "k");
  EXPECT_EQ(Compact(*c), R"({"key":"changed","data":[{"t":1}]})");
  // The link never appears in encoded output.
  EXPECT_EQ(Compact(*d).find("FPingThd"), std::string::npos);
}

TEST(QJson, MemberNamesOutliveTheirDocumentsAndThreads) {
  // Short names are shared by the whole process, long ones kept per item: both must
  // follow an item wherever it goes and stay when its first document is gone.
  const QString longName = QString(70, QLatin1Char('n')) + QStringLiteral("名");
  std::unique_ptr<TQJson> first;
  // The first document is built and renamed on another thread and later destroyed, so names must
  // not depend on that thread or that document.
  std::thread reader([&] {
    first = std::make_unique<TQJson>();
    first->ParseUtf8(R"({"r":{"title":"a","备注":"b",")" + longName.toStdString() + R"(":1}})");
    first->ItemByName("r")->Add("renamed", 2)->SetName(QStringLiteral("late"));
  });
  reader.join();
  const std::string expected = R"({"title":"a","备注":"b",")" + longName.toStdString() + R"(":1,"late":2})";

  TQJson second, third;
  second.AddItem(first->ItemByName("r")->Copy());
  TQJson *moved = first->ItemByName("r");
  // Index -1 appends; the item leaves the first document before that document is reset.
  moved->MoveTo(&third, -1);
  TQJson *copied = second.ItemByName("r");
  first.reset();
  // Encoding from yet another thread after the source document is gone must still yield every
  // name.
  std::thread([&] {
    EXPECT_EQ(copied->EncodeUtf8(false), expected);
    EXPECT_EQ(moved->EncodeUtf8(false), expected);
  }).join();
  EXPECT_EQ(copied->Items(2)->Name(), longName);
  // Lookup by the long name finds the third member, so long names are compared by content.
  EXPECT_EQ(copied->ItemByName(longName), copied->Items(2));
  EXPECT_EQ(copied->IntByName(QStringLiteral("late"), 0), 2);

  // Renaming a long-named item, and back, leaves its copy alone.
  moved->Items(2)->SetName(QStringLiteral("short"));
  EXPECT_EQ(copied->Items(2)->Name(), longName);
  moved->Items(2)->SetName(longName + QLatin1Char('2'));
  EXPECT_EQ(moved->Items(2)->Name(), longName + QLatin1Char('2'));
  // The renamed original is detached and deleted; the copy's names must not depend on it.
  delete moved->Detach();
  EXPECT_EQ(copied->EncodeUtf8(false), expected);
}

TEST(QJson, MoreDistinctNamesThanTheSharedTableHolds) {
  // Past the shared table's end names are kept per item: the document still reads,
  // looks up and encodes them.
  std::string text = "{";
  // Builds {"m0":0,"m1":1,...,"m69999":69999}, 70,000 distinct names, each value equal to its
  // index.
  for (int i = 0; i < 70000; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  TQJson d;
  d.ParseUtf8(text);
  EXPECT_EQ(d.EncodeUtf8(false), text);
  EXPECT_EQ(d.IntByName(QStringLiteral("m69999"), -1), 69999);
  std::unique_ptr<TQJson> copy(d.Copy());
  // Clearing the source after copying checks that the copy's names do not live in the source.
  d.Clear();
  EXPECT_EQ(copy->EncodeUtf8(false), text);
  // Renaming deep in a large object must still be found by the new name.
  copy->Items(69998)->SetName(QStringLiteral("last but one"));
  EXPECT_EQ(copy->IntByName(QStringLiteral("last but one"), -1), 69998);
}

TEST(QJson, TheProbeLinkStaysWithItsItem) {
  int probes[2] = {};
  auto *probe = reinterpret_cast<TPingThread *>(&probes[0]);
  auto d = Doc(R"({"a":{"data":[{"k":1}]},"b":{"data":[]}})");
  TQJson *server = d->ItemByPath("a.data")->Items(0);
  server->FPingThd = probe;
  TQJson other;
  // The record moves from a.data into a new "data" array of another document.
  server->MoveTo(other.AddArray("data"), -1);
  EXPECT_EQ(server->FPingThd, probe) << "a move keeps the link";
  EXPECT_EQ(d->ItemByName("b")->FPingThd, nullptr);
  server->FPingThd = reinterpret_cast<TPingThread *>(&probes[1]);
  EXPECT_EQ(server->FPingThd, reinterpret_cast<TPingThread *>(&probes[1]));
  server->FPingThd = nullptr;
  EXPECT_FALSE(server->FPingThd);
  server->FPingThd = probe;
  // Deleting an item whose link is set is expected to work with the probe never dereferenced.
  delete server->Detach();
  // A new item, wherever it lies, starts without a link.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(other.Add(QStringLiteral("n%1").arg(i))->FPingThd, nullptr);
}

TEST(QJson, MoveLeavesOldParentAndRefusesACycle) {
  auto d = Doc(R"({"a":{"data":[{"k":1},{"k":2}]},"b":{"data":[{"k":3}]}})");
  TQJson *aData = d->ItemByPath("a.data");
  TQJson *bData = d->ItemByPath("b.data");
  // Index 0 inserts at the front: b.data becomes [{"k":2},{"k":3}]; the next move appends {"k":1}.
  aData->Items(1)->MoveTo(bData, 0);
  aData->Items(0)->MoveTo(bData, -1);
  EXPECT_EQ(Compact(*d), R"({"a":{"data":[]},"b":{"data":[{"k":2},{"k":3},{"k":1}]}})");

  TQJson *b = d->ItemByName("b");
  // b.data lies under b, so this move and the move of b into itself would make a cycle and must
  // throw.
  EXPECT_THROW(b->MoveTo(bData, 0), EJsonError);
  EXPECT_THROW(b->MoveTo(b, 0), EJsonError);
  // No new parent: the item stays where it was instead of being dropped from the document.
  EXPECT_THROW(bData->Items(0)->MoveTo(nullptr, 0), EJsonError);
  EXPECT_EQ(Compact(*d), R"({"a":{"data":[]},"b":{"data":[{"k":2},{"k":3},{"k":1}]}})") << "a refused move changes nothing";
}

TEST(QJson, RemoveHandsOverDeleteDisposes) {
  auto d = Doc(R"({"a":1,"b":{"x":2},"c":3})");
  // Remove unhooks the member by index, returns it with no parent and the caller owns it; its name
  // "b" is kept for the later Insert.
  std::unique_ptr<TQJson> b(d->Remove(1));
  EXPECT_EQ(b->Parent(), nullptr);
  EXPECT_EQ(Compact(*b), R"({"x":2})");
  // Delete frees the member in place; after it only "c" is left.
  d->Delete(0);
  EXPECT_EQ(Compact(*d), R"({"c":3})");
  // Insert takes the released pointer and places it at position 0, before "c".
  d->Insert(0, b.release());
  EXPECT_EQ(Compact(*d), R"({"b":{"x":2},"c":3})");
}

TEST(QJson, ParseErrorsRaiseTryParseReports) {
  TQJson d;
  EXPECT_THROW(d.Parse("{\"a\":"), EJsonError);
  // After a failed TryParse the item is null, not a partial array holding 1 and 2.
  EXPECT_FALSE(d.TryParse("[1,2"));
  EXPECT_TRUE(d.IsNull()) << "a failed parse leaves no half tree";
  EXPECT_FALSE(d.TryParse("0123456789ABCDEF"));
  EXPECT_TRUE(d.TryParse("  {\"a\": [1]} "));
  // "a" is an array, so an integer read by path gives the default.
  EXPECT_EQ(d.IntByPath("a", -1), -1);
  EXPECT_EQ(d.ItemByName("a")->Count(), 1);
}

TEST(QJson, SyntaxErrorsGiveLineAndColumn) {
  TQJson d;
  QString err;
  const std::string text = "{\n  \"a\": 1,\n  \"b\": ,\n}";
  EXPECT_FALSE(d.TryParseUtf8(text.data(), text.size(), &err));
  EXPECT_TRUE(err.startsWith("JSON syntax error at line 3, column 8: ")) << err.toStdString();
  // The message must not carry the text json.exception, only the document's own wording.
  EXPECT_FALSE(err.contains("json.exception")) << err.toStdString();
}

TEST(QJson, NestingDeeperThanTheLimitIsRefusedBeforeAnythingIsBuilt) {
  // arrays(3) gives [[[]]]; objects(3) gives {"a":{"a":{"a":null}}}, so both reach the same depth
  // with different containers.
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](size_t depth) {
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += "{\"a\":";
    return t + "null" + std::string(depth, '}');
  };
  struct Case {
    const char *name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", arrays(JSON_MAX_DEPTH), true},
      {"objects at the limit", objects(JSON_MAX_DEPTH), true},
      {"arrays one deeper", arrays(JSON_MAX_DEPTH + 1), false},
      {"objects one deeper", objects(JSON_MAX_DEPTH + 1), false},
      {"200,000 deep", arrays(200000), false},
      {"200,000 deep, never closed", std::string(200000, '['), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TQJson d;
    QString err;
    EXPECT_EQ(d.TryParseUtf8(c.text.data(), c.text.size(), &err), c.ok) << err.toStdString();
    if (c.ok) {
      EXPECT_EQ(d.EncodeUtf8(false), c.text) << "what was accepted encodes back the same";
    } else {
      // A refused text leaves the item null and ParseUtf8 throws for the same input.
      EXPECT_TRUE(d.IsNull());
      EXPECT_EQ(err, "the JSON text is nested deeper than 512 levels");
      EXPECT_THROW(d.ParseUtf8(c.text), EJsonError);
    }
  }
}

TEST(QJson, TreesDeeperThanTheStackAllowsEncodeCopyAndFree) {
  // A tree built in code has no depth limit: nothing that walks it may recurse.
  const int depth = 300000;
  auto root = std::make_unique<TQJson>();
  TQJson *cur = root.get();
  // Even steps add member "k" as an array, odd steps add an unnamed element to it, so each pair of
  // steps nests one more object inside one more array.
  for (int i = 0; i < depth; ++i) cur = i % 2 ? cur->Add() : cur->Add("k", TJsonType::Array);
  // The last step (i = 299999) is odd, so the innermost item is an array element and becomes the
  // integer 7.
  cur->SetAsInteger(7);
  const std::string compact = root->EncodeUtf8(false);
  // Each of the 150,000 pairs writes {"k":[ (6 characters) and ]} (2), plus 1 for the 7: 1,200,001
  // characters.
  EXPECT_EQ(compact.size(), size_t(depth / 2) * (6 + 2) + 1);
  EXPECT_EQ(compact.substr(0, 12), "{\"k\":[{\"k\":[");
  std::unique_ptr<TQJson> copy(root->Copy());
  EXPECT_EQ(copy->EncodeUtf8(false), compact);
  TQJson assigned;
  assigned.Assign(*copy);
  copy.reset();
  root.reset();
  EXPECT_EQ(assigned.EncodeUtf8(false), compact);
  // Assigning a descendant to its own ancestor copies it before the old content goes.
  TQJson *inner = assigned.Items(0)->Items(0);
  // inner is the object inside the first "k" array of assigned; assigning it to its own root must
  // copy it before the root's children are freed.
  assigned.Assign(*inner);
  // The result drops the outer {"k":[ (6 characters) and ]} (2), hence substr(6, size - 8).
  EXPECT_EQ(assigned.EncodeUtf8(false), compact.substr(6, compact.size() - 8));
}

TEST(QJson, FloatsOutsideTheInt64RangeAreNoIntegers) {
  // 9223372036854775808 is one above the int64 maximum and 18446744073709551615 is far above,
  // while -9223372036854775808.0 is exactly the int64 minimum, so only the last fits.
  auto d = Doc(R"({"big":1e30,"small":-1e30,"above":9223372036854775808,"huge":18446744073709551615,
                  "edge":-9223372036854775808.0,"frac":2.75,"negfrac":-2.75,"exact":1e18})");
  TQJson *nan = d->Add("nan");
  nan->SetAsFloat(std::numeric_limits<double>::quiet_NaN());
  TQJson *inf = d->Add("inf");
  inf->SetAsFloat(-std::numeric_limits<double>::infinity());
  struct Case {
    const char *name;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"big", false, 0},       {"small", false, 0},    {"above", false, 0},
      {"huge", false, 0},      {"nan", false, 0},      {"inf", false, 0},
      {"edge", true, std::numeric_limits<int64_t>::min()},
      {"frac", true, 2},       {"negfrac", true, -2},  {"exact", true, 1000000000000000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TQJson *item = d->ItemByName(c.name);
    ASSERT_NE(item, nullptr);
    int64_t v = -1;
    // TryAsInt64 reports whether the number fits; AsInt64 gives 0 when it does not, and fractions
    // drop toward zero, so -2.75 reads as -2.
    EXPECT_EQ(item->TryAsInt64(v), c.ok);
    EXPECT_EQ(item->AsInt64(), c.value);
    EXPECT_EQ(d->IntByName(c.name, 99), c.ok ? c.value : 99) << "a number that is no integer gives the default";
  }
}

namespace {
// Reports whether any item in the subtree still carries the changed mark; the recursion is fine
// for the shallow test documents.
bool AnyTouched(const TQJson &j) {
  if (j.Touched()) return true;
  for (const TQJson *c : j.Children())
    if (AnyTouched(*c)) return true;
  return false;
}
} // namespace

TEST(QJson, EveryChangeMarksTheItemAndItsAncestorsUntilCleared) {
  // Each case changes something under the record and names the items it changed.
  struct TCase {
    const char *Name;
    std::function<std::vector<TQJson *>(TQJson &rec, TQJson &other)> Change;
  };
  auto k = [](TQJson &rec) { return rec.ItemByName("k"); };
  auto o = [](TQJson &rec) { return rec.ItemByName("o"); };
  // Each lambda returns the items it expects to be marked; the loop then checks each of them and
  // every ancestor up to the root.
  const std::vector<TCase> cases = {
      {"SetAsString", [&](TQJson &r, TQJson &) { return k(r)->SetAsString("x"), std::vector{k(r)}; }},
      {"SetAsString, same type", [&](TQJson &r, TQJson &) { return r.ItemByName("s")->SetAsString("t"), std::vector{r.ItemByName("s")}; }},
      {"SetAsInteger", [&](TQJson &r, TQJson &) { return k(r)->SetAsInteger(7), std::vector{k(r)}; }},
      {"SetAsFloat", [&](TQJson &r, TQJson &) { return k(r)->SetAsFloat(0.5), std::vector{k(r)}; }},
      {"SetAsBoolean", [&](TQJson &r, TQJson &) { return k(r)->SetAsBoolean(true), std::vector{k(r)}; }},
      {"SetNull", [&](TQJson &r, TQJson &) { return k(r)->SetNull(), std::vector{k(r)}; }},
      {"SetDataType", [&](TQJson &r, TQJson &) { return o(r)->SetDataType(TJsonType::Array), std::vector{o(r)}; }},
      {"SetName", [&](TQJson &r, TQJson &) { return k(r)->SetName("kk"), std::vector{r.ItemByName("kk")}; }},
      {"Add member", [&](TQJson &r, TQJson &) { return std::vector{r.Add("n", 1)}; }},
      {"Add element", [&](TQJson &r, TQJson &) { return std::vector{r.ItemByName("l")->Add()}; }},
      {"ForcePath", [&](TQJson &r, TQJson &) { return std::vector{r.ForcePath("o.y.z")}; }},
      {"AddItem", [&](TQJson &r, TQJson &) { return std::vector{o(r)->AddItem(Doc(R"({"q":1})").release())}; }},
      {"Insert", [&](TQJson &r, TQJson &) { return std::vector{r.ItemByName("l")->Insert(0, new TQJson)}; }},
      {"Delete", [&](TQJson &r, TQJson &) { return o(r)->Delete(0), std::vector{o(r)}; }},
      {"Remove", [&](TQJson &r, TQJson &) { return delete o(r)->Remove(0), std::vector{o(r)}; }},
      {"Detach", [&](TQJson &r, TQJson &) { return delete o(r)->Items(0)->Detach(), std::vector{o(r)}; }},
      {"MoveTo, out", [&](TQJson &r, TQJson &b) { return o(r)->MoveTo(&b, -1), std::vector{&r, b.ItemByName("o")}; }},
      {"MoveTo, in", [&](TQJson &r, TQJson &b) { return b.ItemByName("n")->MoveTo(&r, 0), std::vector{r.Items(0)}; }},
      {"MoveTo, same parent", [&](TQJson &r, TQJson &) { return o(r)->MoveTo(&r, 0), std::vector{o(r)}; }},
      {"Assign", [&](TQJson &r, TQJson &b) { return o(r)->Assign(b), std::vector{o(r)}; }},
      {"Assign, a scalar", [&](TQJson &r, TQJson &b) { return k(r)->Assign(*b.ItemByName("n")), std::vector{k(r)}; }},
      {"Parse", [&](TQJson &r, TQJson &) { return o(r)->Parse("[1]"), std::vector{o(r)}; }},
      {"ParseUtf8", [&](TQJson &r, TQJson &) { return k(r)->ParseUtf8(std::string("1")), std::vector{k(r)}; }},
      {"TryParse, failed", [&](TQJson &r, TQJson &) { return r.ItemByName("e")->TryParse("{"), std::vector{r.ItemByName("e")}; }},
      {"Clear", [&](TQJson &r, TQJson &) { return o(r)->Clear(), std::vector{o(r)}; }},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets fresh documents, so no case sees another's changes or marks.
    auto d = Doc(R"({"a":{"data":[{"k":1,"s":"s","e":null,"o":{"x":{"y":2}},"l":[1]}]},"b":{"n":1}})");
    auto other = Doc(R"({"n":{"m":3}})");
    d->ClearTouched();
    other->ClearTouched();
    ASSERT_FALSE(AnyTouched(*d));
    TQJson *rec = d->ItemByPath("a.data")->Items(0);
    for (TQJson *changed : c.Change(*rec, *other)) {
      ASSERT_NE(changed, nullptr);
      for (const TQJson *i = changed; i; i = i->Parent()) EXPECT_TRUE(i->Touched()) << i->Name().toStdString();
    }
    // The sibling subtree b must stay unmarked, so marks climb only through ancestors.
    EXPECT_FALSE(AnyTouched(*d->ItemByName("b"))) << "nothing beside the change";
    rec->ClearTouched();
    EXPECT_FALSE(AnyTouched(*rec));
    // Clearing the record clears only its subtree; a above it keeps its mark until the root is
    // cleared.
    EXPECT_TRUE(d->ItemByName("a")->Touched()) << "clearing a part leaves the ancestors marked";
    d->ClearTouched();
    EXPECT_FALSE(AnyTouched(*d));
  }
  TQJson fresh;
  EXPECT_TRUE(fresh.Touched()) << "a new item counts as changed";
  EXPECT_TRUE(Doc("[1]")->Items(0)->Touched());
  // A change below a cleared item marks it again, past ancestors still marked.
  auto d = Doc(R"({"a":{"b":{"c":1}}})");
  d->ItemByPath("a.b")->ClearTouched();
  // Setting c to the value it already holds still marks c, the cleared b and the ancestors above.
  d->ItemByPath("a.b.c")->SetAsInteger(1);
  for (const TQJson *i = d->ItemByPath("a.b.c"); i; i = i->Parent()) EXPECT_TRUE(i->Touched());
}
