/*
 * Checks the conversation history: strict parsing, exact serialization and the ConversationStore
 * rules. Parsing accepts only a JSON array of conversations, each an object with id, exchanges and
 * last, or a three-element array in that order; the writer's bytes parse back to equal values.
 * HistoryTest gives each test a fresh HOME and a clock moved by hand, so ids and last-use stamps
 * follow the value of now. The store reads its file once, keeps changes in memory and writes the
 * whole list on each save. It sets aside once a file at the path that could not be loaded, and
 * refuses saves larger than its byte bound.
 */
#include "brain/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp.h"
#include "util/syserr.h"

namespace brumeau::brain {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// New conversations take the clock's value as their id, so expected ids are written as T0 plus
// offsets.
constexpr std::uint64_t T0 = 1'700'000'000'000;

// lstat reports a symbolic link itself rather than its target, so comparing inodes tells a renamed
// file from a new one written in its place.
ino_t fs_inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A store over a fresh HOME, with a clock the test moves by hand.
class HistoryTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  std::uint64_t now = T0;
  // Declared after now so the lambda sees it. The clock is read on every call, so assigning now
  // between calls moves time.
  ConversationStore store{[this] { return now; }};

  fs::path file() const { return home.path() / ".local/share/brumeau/conversations.json"; }
  void write_history(std::string_view bytes) {
    fs::create_directories(file().parent_path());
    test::write_file(file(), bytes);
  }
  // A parse failure is reported and then treated as an empty list, so the checks that follow fail
  // on sizes rather than throwing.
  std::vector<Conversation> on_disk() {
    auto parsed = parse_conversations(read_file(file()));
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed ? *parsed : std::vector<Conversation>{};
  }
  std::optional<std::uint64_t> current_id() {
    std::optional<std::uint64_t> id;
    store.current_conversation([&](const Conversation* c) {
      if (c) id = c->id;
    });
    return id;
  }
  std::vector<std::uint64_t> recent_ids() {
    std::vector<std::uint64_t> ids;
    for (auto& r : store.list_recent_conversations()) ids.push_back(r.id);
    return ids;
  }
};

// ---------------------------------------------------------------------------------------------
// Reading the file

struct FileCase {
  const char* name;
  std::string bytes;
  bool loads;
};

class ParseHistory : public ::testing::TestWithParam<FileCase> {};

TEST_P(ParseHistory, AcceptsOnlyTheStrictForm) {
  auto parsed = parse_conversations(GetParam().bytes);
  EXPECT_EQ(parsed.has_value(), GetParam().loads) << (parsed ? "" : parsed.error());
}

// depth opening brackets followed by as many closing ones.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth counts every open bracket or brace. In Depth127 the outer array and object give 2 levels
// and nested(125) adds 125, reaching 127, which loads; nested(126) reaches 128 and is refused. Ids
// must be integers from 0 to 2^64 − 1, with no fraction or exponent. Unknown keys are skipped even
// when repeated, but a repeated known key fails.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseHistory,
    ::testing::Values(
        FileCase{"Written", R"([{"id":1,"exchanges":[["q","a"]],"last":2}])", true},
        FileCase{"Empty", "[]", true},
        FileCase{
            "OtherOrderAndExtraKeys",
            R"([{"last":2,"x":{"id":[1,{"last":null}]},"exchanges":[["q","a"]],"id":1,"y":-1.5,"x":0}])",
            true},
        FileCase{"ArrayForm", R"([[1,[["q","a"]],2]])", true},
        FileCase{"MixedForms", R"([[1,[],2],{"id":3,"exchanges":[],"last":4}])", true},
        FileCase{"WhiteSpaceAround", " \n\t\r[ [ 1 , [ [ \"q\" , \"a\" ] ] , 2 ] ] \r\n\t ", true},
        FileCase{"LargestId", "[[18446744073709551615,[],0]]", true},
        FileCase{"Depth127", R"([{"id":1,"exchanges":[],"last":2,"x":)" + nested(125) + "}]", true},
        FileCase{"Depth128", R"([{"id":1,"exchanges":[],"last":2,"x":)" + nested(126) + "}]",
                 false},
        FileCase{"NegativeId", "[[-1,[],0]]", false},
        FileCase{"FractionalId", "[[1.5,[],0]]", false},
        FileCase{"IdWithFraction", "[[1.0,[],0]]", false},
        FileCase{"IdWithExponent", "[[1e3,[],0]]", false},
        FileCase{"IdBeyond64Bits", "[[18446744073709551616,[],0]]", false},
        FileCase{"IdAsString", R"([["1",[],0]])", false},
        FileCase{"NegativeLast", R"([{"id":1,"exchanges":[],"last":-5}])", false},
        FileCase{"ExchangeOfOne", R"([[1,[["q"]],2]])", false},
        FileCase{"ExchangeOfThree", R"([[1,[["q","a","b"]],2]])", false},
        FileCase{"ExchangeWithNumber", R"([[1,[["q",3]],2]])", false},
        FileCase{"ExchangeAsObject", R"([[1,[{"q":"a"}],2]])", false},
        FileCase{"ExchangesNull", R"([{"id":1,"exchanges":null,"last":2}])", false},
        FileCase{"DuplicateKey", R"([{"id":1,"id":1,"exchanges":[],"last":2}])", false},
        FileCase{"MissingKey", R"([{"id":1,"exchanges":[]}])", false},
        FileCase{"ArrayTooShort", "[[1,[]]]", false},
        FileCase{"ArrayTooLong", "[[1,[],2,3]]", false}, FileCase{"TextAfterBracket", "[]x", false},
        FileCase{"SecondArray", "[] []", false},
        FileCase{"TextAfterANulByte", std::string("[]\0x", 4), false},
        FileCase{"NulByteAfterTheArray", std::string("[]\0", 3), false},
        FileCase{"TopLevelObject", R"({"id":1,"exchanges":[],"last":2})", false},
        FileCase{"ConversationAsNumber", "[1]", false}, FileCase{"Nothing", "", false},
        FileCase{"ByteOrderMark", "\xEF\xBB\xBF[]", false},
        FileCase{"InvalidUtf8", "[[1,[[\"\xFF\",\"a\"]],2]]", false},
        FileCase{"LoneSurrogate", R"([[1,[["\ud800","a"]],2]])", false},
        FileCase{"RawControlCharacter", "[[1,[[\"a\tb\",\"a\"]],2]]", false},
        FileCase{"Unterminated", R"([[1,[["q","a"]],2])", false},
        FileCase{"TrailingComma", "[[1,[],2],]", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The object form, with keys in any order plus unknown ones, and the positional [id, exchanges,
// last] form give equal Conversation values, here with the largest id.
TEST(ParseHistoryValues, BothFormsGiveTheSameConversations) {
  auto object = parse_conversations(
      R"([{"last":9,"skip":[{"id":0}],"exchanges":[["Où ?","Là\n"]],"id":18446744073709551615}])");
  auto positional = parse_conversations(R"([[18446744073709551615,[["Où ?","Là\n"]],9]])");
  ASSERT_TRUE(object.has_value()) << object.error();
  ASSERT_TRUE(positional.has_value()) << positional.error();
  std::vector<Conversation> expected{{18446744073709551615ull, {{"Où ?", "Là\n"}}, 9}};
  EXPECT_EQ(*object, expected);
  EXPECT_EQ(*positional, expected);
}

// ---------------------------------------------------------------------------------------------
// Writing the file

TEST(SerializeHistory, WritesTheExactBytesAndReadsThemBack) {
  std::string tricky = "\"quote\" back\\slash\ttab\nline\rcr\b\f\x01\x1f\x7f /é€😀";
  std::vector<Conversation> list{
      {1, {{tricky, "réponse"}, {"", ""}}, 2},
      {18446744073709551615ull, {}, 0},
  };
  // Keys are written in the order id, exchanges, last, with no spaces.
  std::string bytes = serialize_conversations(list);
  EXPECT_EQ(bytes,
            "[{\"id\":1,\"exchanges\":[[\"\\\"quote\\\" back\\\\slash\\ttab\\nline\\rcr\\b\\f"
            "\\u0001\\u001f\x7f /é€😀\",\"réponse\"],[\"\",\"\"]],\"last\":2},"
            "{\"id\":18446744073709551615,\"exchanges\":[],\"last\":0}]");
  auto back = parse_conversations(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, list);
  // Serializing the parsed list again gives the same bytes, so loading and saving without changes
  // leaves the file identical.
  EXPECT_EQ(serialize_conversations(*back), bytes);
  EXPECT_EQ(serialize_conversations({}), "[]");
}

TEST(SerializeHistory, NulIsEscapedAndBadUtf8IsReplacedSoTheFileReadsBack) {
  using namespace std::string_literals;
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string text;
    std::string written;
  } cases[] = {
      {"NUL", "a\0b"s, "a\\u0000b"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"lone continuation", "\x80", fffd},
      {"lead byte then ASCII", "\xC3(", fffd + "("},
      {"character cut short at the end", "€\xE2\x82", "€" + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bad sequence becomes U+FFFD. The overlong slash gives one per byte (2) and the encoded
    // surrogate gives 3; a lead byte cut off by ASCII or by the end gives one. The written file
    // therefore always parses.
    std::string bytes = serialize_conversations({{7, {{c.text, "r"}}, 8}});
    EXPECT_EQ(bytes, "[{\"id\":7,\"exchanges\":[[\"" + c.written + "\",\"r\"]],\"last\":8}]");
    EXPECT_TRUE(parse_conversations(bytes).has_value());
  }
}

// Reading creates nothing. The first exchange makes the folder and the file, with id and last both
// T0, and leaves no .tmp file behind.
TEST_F(HistoryTest, NoFileThenFirstExchangeCreatesFolderAndFile) {
  EXPECT_TRUE(store.list_recent_conversations().empty());
  EXPECT_EQ(current_id(), std::nullopt);
  EXPECT_FALSE(fs::exists(file().parent_path()));

  store.record_exchange("Qu'est-ce\tque \"ça\" ?", "Un\\chemin\n");
  EXPECT_EQ(read_file(file()),
            "[{\"id\":1700000000000,\"exchanges\":[[\"Qu'est-ce\\tque \\\"ça\\\" ?\","
            "\"Un\\\\chemin\\n\"]],\"last\":1700000000000}]");
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(HistoryTest, BrokenFileGivesEmptyHistoryAndIsReadOnce) {
  // The trailing text makes the whole file fail to parse, so the store starts empty rather than
  // keeping the leading array.
  write_history("[[1,[],2]] trailing");
  EXPECT_TRUE(store.list_recent_conversations().empty());
  // Loaded once: a good file written now is not seen by this store.
  write_history("[[1,[],2]]");
  EXPECT_TRUE(store.list_recent_conversations().empty());
  EXPECT_EQ(read_file(file()), "[[1,[],2]]");  // untouched until the next save
  // The save writes the in-memory list, one conversation, over the good file written behind the
  // store's back.
  store.record_exchange("q", "a");
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(HistoryTest, UnparsableFileIsKeptAsideOnceBeforeTheFirstSaveReplacesIt) {
  fs::path kept = file().string() + ".unreadable";
  const std::string broken = "[{\"id\":1,\"exchanges\":[[\"mes notes\",\"…\"]],\"last\":2}";
  write_history(broken);
  // Rights 0640, which both the set-aside file and the new history must carry after the save.
  const auto rights = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(file(), rights);
  const ino_t inode = fs_inode(file());
  EXPECT_TRUE(store.list_recent_conversations().empty());
  EXPECT_FALSE(fs::exists(kept));  // nothing is touched before a save

  ::testing::internal::CaptureStderr();
  // The first save renames the broken file to the .unreadable path and says so once on stderr.
  store.record_exchange("q", "a");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brumeau: conversation history unparsable, set aside as " + kept.string() + "\n");
  // The very file, renamed: its bytes and rights as they were; the new history takes its rights.
  EXPECT_EQ(fs_inode(kept), inode);
  EXPECT_EQ(read_file(kept), broken);
  EXPECT_EQ(fs::status(kept).permissions(), rights);
  EXPECT_EQ(fs::status(file()).permissions(), rights);
  ASSERT_EQ(on_disk().size(), 1u);
  EXPECT_FALSE(fs::exists(kept.string() + ".tmp"));

  // Once: later saves replace only the history, which is readable now, and say nothing.
  test::write_file(kept, "seen by the user");
  // 400,000 ms is past the idle limit, so q2 opens a second conversation and reopening T0 forces
  // another save. Neither sets anything aside again.
  now += 400'000;
  ::testing::internal::CaptureStderr();
  store.record_exchange("q2", "a2");
  ASSERT_TRUE(store.reopen_conversation(T0).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(kept), "seen by the user");
  EXPECT_EQ(on_disk().size(), 2u);

  // The next process finds a good file and keeps nothing, an older copy included.
  ConversationStore next{[this] { return now; }};
  next.record_exchange("q3", "a3");
  EXPECT_EQ(read_file(kept), "seen by the user");
}

TEST_F(HistoryTest, OnlyAFileThatStoodThereIsKeptAside) {
  fs::path kept = file().string() + ".unreadable";
  // No file, a good file, and a folder in its place: nothing to keep.
  store.record_exchange("q", "a");
  ConversationStore second{[this] { return now; }};
  second.record_exchange("q2", "a2");
  EXPECT_FALSE(fs::exists(kept));

  fs::remove(file());
  // With a folder at the file's path, the store reads nothing and its save cannot replace the
  // folder, yet nothing is set aside.
  fs::create_directories(file());
  ConversationStore third{[this] { return now; }};
  third.record_exchange("q3", "a3");
  EXPECT_FALSE(fs::exists(kept));
}

// Whatever stands at the path, the store starts at once with an empty history; what a save would
// destroy (a FIFO, a huge file) is kept aside once, a link is replaced and its target left alone.
TEST_F(HistoryTest, OddFilesAtThePathGiveEmptyHistoryAndTheSavesGoOn) {
  const fs::path kept = file().string() + ".unreadable";
  for (test::OddFile kind : test::ODD_FILES) {
    SCOPED_TRACE(test::odd_file_name(kind));
    fs::remove_all(file());
    fs::remove_all(kept);
    // Each kind is made at the history path with MAX_HISTORY_BYTES as its size argument; the
    // Oversized file comes out one byte larger than that bound.
    test::make_odd_file(file(), kind, MAX_HISTORY_BYTES);
    const ino_t inode = fs_inode(file());
    ConversationStore odd{[this] { return now; }};
    EXPECT_TRUE(odd.list_recent_conversations().empty());
    ::testing::internal::CaptureStderr();
    odd.record_exchange("q", "a");
    // One millisecond later keeps q2 in the same conversation, as the final check of one
    // conversation with two exchanges expects.
    now += 1;
    odd.record_exchange("q2", "a2");
    const std::string said = ::testing::internal::GetCapturedStderr();

    const auto kept_status = fs::symlink_status(kept);
    const std::string set_aside = ", set aside as " + kept.string() + "\n";
    switch (kind) {
      case test::OddFile::Folder:  // no save can replace it, and there is nothing to keep
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(file())));
        EXPECT_FALSE(fs::exists(kept_status));
        EXPECT_EQ(said, "");
        // continue skips the checks after the switch: the folder is still there and no history was
        // written.
        continue;
      case test::OddFile::Fifo:
        EXPECT_TRUE(fs::is_fifo(kept_status));
        EXPECT_EQ(fs_inode(kept), inode);
        EXPECT_EQ(said, "brumeau: conversation history unreadable (" + system_error_text(EINVAL) +
                            ")" + set_aside);
        break;
      case test::OddFile::Oversized:
        EXPECT_TRUE(fs::is_regular_file(kept_status));
        EXPECT_EQ(fs::file_size(kept), MAX_HISTORY_BYTES + 1);
        EXPECT_EQ(fs_inode(kept), inode);
        EXPECT_EQ(said, "brumeau: conversation history unreadable (" + system_error_text(EFBIG) +
                            ")" + set_aside);
        break;
      case test::OddFile::DevZeroLink:
        // The link is replaced by a regular file and nothing is set aside; its target is not
        // touched.
        EXPECT_FALSE(fs::exists(kept_status));
        EXPECT_EQ(said, "");
        break;
    }
    // Every other kind ends with a regular history file holding one conversation with both
    // exchanges.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    auto list = on_disk();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].exchanges.size(), 2u);
  }
}

// A broken file that goes away before the first save leaves nothing to keep: that save and the
// later ones write the history as usual.
TEST_F(HistoryTest, BrokenFileThatWentAwayIsSavedOver) {
  const fs::path kept = file().string() + ".unreadable";
  for (bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "data folder removed" : "file removed");
    write_history("[{\"id\":");
    ConversationStore broken{[this] { return now; }};
    EXPECT_TRUE(broken.list_recent_conversations().empty());
    // The broken file, or its whole folder, goes away after the store has loaded it. The first
    // save must recreate what is missing, with nothing to rename.
    if (whole_folder)
      fs::remove_all(file().parent_path());
    else
      fs::remove(file());
    broken.record_exchange("q", "a");
    now += 1;
    broken.record_exchange("q2", "a2");
    EXPECT_FALSE(fs::exists(kept));
    auto list = on_disk();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].exchanges.size(), 2u);
    // Removed so the next round starts from a fresh broken file.
    fs::remove(file());
  }
}

// A file that cannot be read for its rights is set aside like any other; the history written in
// its place is one its owner can read at the next start.
TEST_F(HistoryTest, HistoryInThePlaceOfAFileWithoutRightsCanBeReadAgain) {
  write_history("[{\"id\":");
  // Write-only rights make the file unreadable to its owner, so the store starts empty and its
  // first save sets the file aside.
  fs::permissions(file(), fs::perms::owner_write);
  ConversationStore first{[this] { return now; }};
  ::testing::internal::CaptureStderr();
  first.record_exchange("q", "a");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(", set aside as "), std::string::npos) << said;
  // The new history gets owner read on top of the old write-only rights, so the next store can
  // load it.
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ConversationStore next{[this] { return now; }};
  EXPECT_EQ(next.list_recent_conversations(), (std::vector<RecentConversation>{{T0, "q"}}));
}

// The next start reads no history larger than the store's bound: a save that would be larger is
// not written, with one line each time, and the file on disk stays the last one that can be read.
TEST_F(HistoryTest, HistoryLargerThanTheNextStartReadsIsNotSaved) {
  const std::string answer(100, 'a');
  // The bound is the exact byte count of the one-conversation file, so the first save lands
  // exactly on it and is allowed.
  const std::size_t bound = serialize_conversations({{T0, {{"q", answer}}, T0}}).size();
  ConversationStore bounded{[this] { return now; }, bound};
  bounded.record_exchange("q", answer);  // exactly at the bound: written
  const std::string at_bound = read_file(file());
  EXPECT_EQ(at_bound.size(), bound);

  // One more exchange, `,["q",""]`, takes it past the bound.
  ::testing::internal::CaptureStderr();
  now += 1;
  // The added exchange with its comma is 9 bytes (1 + 1 + 3 + 1 + 2 + 1), so the save would need
  // bound + 9 bytes. It is refused, leaving the file as it was with no temporary file.
  bounded.record_exchange("q", "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brumeau: conversation history not saved: " + std::to_string(bound + 9) +
                " bytes, more than the " + std::to_string(bound) + " that the next start reads\n");
  EXPECT_EQ(read_file(file()), at_bound);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  // The store goes on in memory, refusing each save that does not fit.
  ::testing::internal::CaptureStderr();
  now += 1;
  // Still in the same conversation: each refused save prints exactly one line, and memory keeps
  // its one conversation.
  bounded.record_exchange("q2", "a2");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(bounded.list_recent_conversations().size(), 1u);
  EXPECT_EQ(read_file(file()), at_bound);

  // The next start reads what is on disk.
  ConversationStore next{[this] { return now; }, bound};
  EXPECT_EQ(next.list_recent_conversations(), (std::vector<RecentConversation>{{T0, "q"}}));
  // So does the writer alone, which tells the cause.
  ::testing::internal::CaptureStderr();
  // The writer alone refuses bound + 1 spaces with the same message minus the program prefix, and
  // the file stays unchanged.
  auto saved = save_history(std::string(bound + 1, ' '), bound);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "conversation history not saved: " + std::to_string(bound + 1) +
                               " bytes, more than the " + std::to_string(bound) +
                               " that the next start reads");
  EXPECT_EQ(read_file(file()), at_bound);
}

// A broken file stays where it is while the saves are refused: it is set aside only by the first
// save that replaces it.
TEST_F(HistoryTest, RefusedSaveLeavesTheBrokenFileInPlace) {
  const fs::path kept = file().string() + ".unreadable";
  write_history("[{\"id\":");
  // A 400-byte bound refuses the first save, since the answer alone is 400 bytes, and a refused
  // save leaves the broken file where it is.
  ConversationStore bounded{[this] { return now; }, 400};
  ::testing::internal::CaptureStderr();
  bounded.record_exchange("q", std::string(400, 'a'));
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused.starts_with("brumeau: conversation history not saved: ")) << refused;
  EXPECT_EQ(read_file(file()), "[{\"id\":");
  EXPECT_FALSE(fs::exists(kept));

  // Three new conversations push the large one out; the save then fits.
  for (int i = 0; i < 3; ++i) {
    // Each step passes the idle limit, so each exchange starts a new conversation. With 2 and then
    // 3 conversations the large one is still there and the save is refused. The fourth
    // conversation drops the least recently used, the large one, leaving three, and that save
    // fits.
    now += CONVERSATION_IDLE_MS;
    ::testing::internal::CaptureStderr();
    bounded.record_exchange("q" + std::to_string(i), "a");
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (i < 2) {
      EXPECT_TRUE(said.starts_with("brumeau: conversation history not saved")) << said;
    } else {
      EXPECT_EQ(said,
                "brumeau: conversation history unparsable, set aside as " + kept.string() + "\n");
    }
  }
  EXPECT_EQ(read_file(kept), "[{\"id\":");
  EXPECT_EQ(on_disk().size(), 3u);
}

TEST_F(HistoryTest, FolderWhereTheFileShouldBeGivesEmptyHistory) {
  fs::create_directories(file());
  EXPECT_TRUE(store.list_recent_conversations().empty());
  EXPECT_EQ(current_id(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Which conversation an exchange belongs to

TEST_F(HistoryTest, FiveMinuteRule) {
  store.record_exchange("q1", "a1");
  // 299,999 ms after the last exchange still continues the conversation, and last moves to T0 +
  // 299,999.
  now += 299'999;
  EXPECT_EQ(current_id(), T0);
  store.record_exchange("q2", "a2");  // continues; its `last` moves on
  EXPECT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(on_disk()[0].exchanges.size(), 2u);
  EXPECT_EQ(on_disk()[0].last, T0 + 299'999);

  // Now exactly 300,000 ms after that last: no conversation is current, and the next exchange
  // starts one with id T0 + 599,999, the clock's value.
  now += 300'000;
  EXPECT_EQ(current_id(), std::nullopt);
  store.record_exchange("q3", "a3");
  auto list = on_disk();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, T0 + 599'999);
  EXPECT_EQ(list[1].exchanges, (std::vector<Exchange>{{"q3", "a3"}}));
}

TEST_F(HistoryTest, ClockSetBackStartsANewConversation) {
  store.record_exchange("q1", "a1");
  // A clock set back before last ends the current conversation; recent_ids lists the most recently
  // used first.
  now = T0 - 1;
  EXPECT_EQ(current_id(), std::nullopt);
  store.record_exchange("q2", "a2");
  EXPECT_EQ(recent_ids(), (std::vector<std::uint64_t>{T0 - 1, T0}));
}

TEST_F(HistoryTest, FourthConversationDropsTheLeastRecentlyUsed) {
  // Four conversations 300,000 ms apart; only the three most recently used remain in memory and on
  // disk.
  for (int i = 0; i < 4; ++i) {
    store.record_exchange("q" + std::to_string(i), "a");
    now += CONVERSATION_IDLE_MS;
  }
  EXPECT_EQ(recent_ids(), (std::vector<std::uint64_t>{T0 + 900'000, T0 + 600'000, T0 + 300'000}));
  EXPECT_EQ(on_disk().size(), 3u);
}

TEST_F(HistoryTest, FileOfFiveIsKeptUntilTheNextNewConversation) {
  // A file may hold more than three conversations. They load as they are and are listed by last
  // use; here each id equals its last stamp.
  write_history("[[1,[],1],[2,[],2],[3,[],3],[4,[],4],[5,[],5]]");
  // 1005 is 1000 ms after conversation 5's last stamp, so the exchange continues conversation 5.
  now = 5 + 1000;
  EXPECT_EQ(recent_ids(), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
  store.record_exchange("suite", "a");  // continues conversation 5
  EXPECT_EQ(on_disk().size(), 5u);
  EXPECT_EQ(store.reopen_conversation(1), std::nullopt);  // moved, stamped, still five
  EXPECT_EQ(recent_ids(), (std::vector<std::uint64_t>{1, 5, 4, 3, 2}));

  now += CONVERSATION_IDLE_MS;
  // A new conversation trims the list to three: the new one, then 1 (just reopened), then 5.
  store.record_exchange("nouvelle", "a");
  EXPECT_EQ(recent_ids(), (std::vector<std::uint64_t>{now, 1, 5}));
  EXPECT_EQ(on_disk().size(), 3u);
}

TEST_F(HistoryTest, FiftyFirstExchangeRemovesTheSecond) {
  // 51 exchanges one second apart all go to one conversation. Past 50 the second exchange is
  // removed, so q1 stays and q2 goes.
  for (int i = 1; i <= 51; ++i) {
    store.record_exchange("q" + std::to_string(i), "a" + std::to_string(i));
    now += 1000;
  }
  auto exchanges = on_disk().at(0).exchanges;
  ASSERT_EQ(exchanges.size(), 50u);
  EXPECT_EQ(exchanges[0].question, "q1");
  EXPECT_EQ(exchanges[1].question, "q3");
  EXPECT_EQ(exchanges[49].question, "q51");
}

TEST_F(HistoryTest, LongConversationFromTheFileKeepsItsLength) {
  std::string bytes = "[[1,[";
  // A 60-exchange conversation read from the file is not cut to 50: the new exchange drops only
  // the second one, keeping 60.
  for (int i = 0; i < 60; ++i)
    bytes += std::string(i ? "," : "") + "[\"q" + std::to_string(i) + "\",\"a\"]";
  bytes += "],1]]";
  write_history(bytes);
  // One millisecond after last = 1, so the exchange continues that conversation.
  now = 2;
  store.record_exchange("q60", "a");
  auto exchanges = on_disk().at(0).exchanges;
  ASSERT_EQ(exchanges.size(), 60u);
  EXPECT_EQ(exchanges[1].question, "q2");
  EXPECT_EQ(exchanges.back().question, "q60");
}

// ---------------------------------------------------------------------------------------------
// Titles and reopening

TEST(ConversationTitle, FortyCharactersThenEllipsis) {
  std::string forty(40, 'a');
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "é";
  struct {
    std::string question;
    std::string title;
  } cases[] = {
      {forty, forty},
      {forty + "b", forty + "…"},
      {accented, accented},
      {accented + "€", accented + "…"},
      {"  deux\nlignes  ", "  deux\nlignes  "},
      {"", ""},
  };
  // Titles are cut after 40 characters, not bytes: forty é (80 bytes) stay whole, and one more
  // character adds the ellipsis. White space and line breaks are kept. An empty question gives an
  // empty title, and a conversation without exchanges gives only the ellipsis.
  for (auto& c : cases)
    EXPECT_EQ(conversation_title({1, {{c.question, "r"}}, 1}), c.title) << c.question;
  EXPECT_EQ(conversation_title({1, {}, 1}), "…");
}

TEST_F(HistoryTest, RecentListCarriesTitles) {
  write_history(R"([[7,[],7],[8,[["Pourquoi le ciel est-il bleu ? Et la mer aussi ?","r"]],8]])");
  // The 40-character cut falls right after "mer". Conversation 8 comes before 7 because its last
  // stamp is later.
  EXPECT_EQ(store.list_recent_conversations(),
            (std::vector<RecentConversation>{{8, "Pourquoi le ciel est-il bleu ? Et la mer…"},
                                             {7, "…"}}));
}

TEST_F(HistoryTest, ReopeningTheOldestMakesItFirstAndCurrent) {
  for (int i = 0; i < 3; ++i) {
    store.record_exchange("q" + std::to_string(i), "a" + std::to_string(i) + "-1");
    store.record_exchange("q" + std::to_string(i), "a" + std::to_string(i) + "-2");
    now += CONVERSATION_IDLE_MS;
  }
  now += 12'345;
  // Reopening returns the last answer and makes the conversation current. It stamps last with the
  // clock and moves the conversation to the end of the file's list and the front of recent_ids.
  EXPECT_EQ(store.reopen_conversation(T0), "a0-2");
  EXPECT_EQ(recent_ids(), (std::vector<std::uint64_t>{T0, T0 + 600'000, T0 + 300'000}));
  EXPECT_EQ(current_id(), T0);
  auto list = on_disk();
  EXPECT_EQ(list.back().id, T0);
  EXPECT_EQ(list.back().last, now);

  // The next exchange continues the reopened conversation.
  store.record_exchange("encore", "oui");
  EXPECT_EQ(on_disk().back().exchanges.size(), 3u);
}

TEST_F(HistoryTest, ReopeningWithoutExchangesOrUnknownId) {
  write_history("[[4,[],4],[5,[[\"q\",\"a\"]],5]]");
  now = 1'000'000;
  EXPECT_EQ(store.reopen_conversation(4), std::nullopt);  // moved and stamped all the same
  EXPECT_EQ(current_id(), 4u);

  fs::remove(file());
  // An unknown id returns nothing and writes nothing, so the file removed just before stays absent
  // and the order is unchanged.
  EXPECT_EQ(store.reopen_conversation(99), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));  // nothing written
  EXPECT_EQ(recent_ids(), (std::vector<std::uint64_t>{4, 5}));
}

// ---------------------------------------------------------------------------------------------
// Where the file is, and how it is saved

TEST(HistoryPath, HomeUnsetUsesTheWorkingFolder) {
  TempDir work;
  ScopedEnv no_home("HOME", std::nullopt);
  // Changes the working folder and restores it on destruction. It is held in an optional so it can
  // be undone before the absolute path is read.
  struct WorkingFolder {
    fs::path previous = fs::current_path();
    explicit WorkingFolder(const fs::path& to) { fs::current_path(to); }
    ~WorkingFolder() { fs::current_path(previous); }
  };
  std::optional<WorkingFolder> cwd(std::in_place, work.path());
  EXPECT_EQ(conversations_path(), fs::path(".local/share/brumeau/conversations.json"));

  fs::create_directories(".local/share/brumeau");
  test::write_file(".local/share/brumeau/conversations.json", "[[3,[[\"q\",\"a\"]],3]]");
  std::uint64_t now = 10;
  ConversationStore store([&] { return now; });
  EXPECT_EQ(store.list_recent_conversations(), (std::vector<RecentConversation>{{3, "q"}}));
  // now = 10 is 7 ms after conversation 3's last, so the exchange continues it; the file keeps id
  // 3 with last 10.
  store.record_exchange("q2", "a2");
  cwd.reset();
  EXPECT_EQ(read_file(work.path() / ".local/share/brumeau/conversations.json"),
            R"([{"id":3,"exchanges":[["q","a"],["q2","a2"]],"last":10}])");
}

TEST_F(HistoryTest, ProcessWideStoreUsesTheSameRules) {
  // CONVERSATIONS backs the free functions. Resetting it with the fixture clock puts it under the
  // same rules, and the final reset puts back its default.
  CONVERSATIONS.reset([this] { return now; });
  record_exchange("q", "a");
  std::optional<std::uint64_t> id;
  current_conversation(
      [&](const Conversation* c) { id = c ? std::optional(c->id) : std::nullopt; });
  EXPECT_EQ(id, T0);
  EXPECT_EQ(list_recent_conversations(), (std::vector<RecentConversation>{{T0, "q"}}));
  EXPECT_EQ(reopen_conversation(T0), "a");
  CONVERSATIONS.reset();
}

TEST_F(HistoryTest, ExchangesFromSeveralThreadsAreAllKept) {
  // A constant clock keeps all 40 exchanges in one conversation, below the 50 cap, so any exchange
  // lost to a race would show in the count.
  ConversationStore shared([] { return T0; });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 10; ++i) {
        shared.record_exchange("q" + std::to_string(t), std::to_string(i));
        (void)shared.list_recent_conversations();
      }
    });
  }
  // Clearing the jthreads joins them before the file is read.
  threads.clear();
  auto list = on_disk();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].exchanges.size(), 40u);
}

TEST_F(HistoryTest, FailedSaveLeavesThePreviousFileWhole) {
  store.record_exchange("première", "réponse");
  std::string before = read_file(file());
  {
    // Only the current file plus 10 bytes fit, so neither the store's save nor the direct one can
    // write a 4096-byte answer. Both fail, the old file stays whole and no .tmp is left.
    test::FileSizeLimit limit(before.size() + 10);
    store.record_exchange("deuxième", std::string(4096, 'x'));
    auto saved = save_conversations({{1, {{"q", std::string(4096, 'y')}}, 1}});
    EXPECT_FALSE(saved.has_value());
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  // The change stayed in memory; the next save writes the whole list.
  now += 1;
  // The failed exchange stayed in memory, so this save writes all three.
  store.record_exchange("troisième", "r");
  auto list = on_disk();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].exchanges.size(), 3u);
}

TEST_F(HistoryTest, SaveKeepsTheRightsOfTheOldFile) {
  store.record_exchange("q", "a");
  // Rights set on the file after it was written are carried to the file that replaces it.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  store.record_exchange("q2", "a2");
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(on_disk().at(0).exchanges.size(), 2u);
}

TEST_F(HistoryTest, SaveThatCannotCreateItsFileKeepsThePreviousOne) {
  store.record_exchange("q", "a");
  std::string before = read_file(file());
  now += 1;
  // Without write rights on the folder, a non-root process cannot create the temporary file, so
  // the save fails and the old file stays.
  if (geteuid() != 0) {
    fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    store.record_exchange("q2", "a2");
    EXPECT_EQ(read_file(file()), before);
    fs::permissions(file().parent_path(), fs::perms::owner_all);
  }
  // Root ignores folder permissions; a folder where the temporary file must go blocks anyone.
  fs::create_directory(file().string() + ".tmp");
  test::write_file(file().string() + ".tmp/x", "");
  store.record_exchange("q3", "a3");
  EXPECT_FALSE(save_conversations({}).has_value());
  EXPECT_EQ(read_file(file()), before);
}

}  // namespace
}  // namespace brumeau::brain
