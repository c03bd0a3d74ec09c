// The provider list "providers.json": its exact written form, replace-in-place and
// append, the strict reader's errors, and that a list it cannot read is left alone.
#include "provider_config/provider_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "scoped_env.hpp"
#include "support.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using provider_test::slurp;
using provider_test::spit;

// Saves provider records and checks the file that results, or the error when a save must fail.
// Most tests build a record here, hand it to store_provider_metadata, and then compare the file's
// raw bytes through slurp or its parsed records through read_back. Tests about existing lists
// first plant a text with spit, so the save has to read that text before it can write. The target
// folder comes from environment variables which the fixture's env controls, so a test that changes
// them redirects later saves as well.
ProviderMetadata record(std::string name, std::optional<std::string> model = "gpt-5",
                        std::string url = "https://relay.example/v1") {
    return ProviderMetadata{std::move(name), std::move(url), "responses", std::move(model), "ambrel/0.3.2"};
}

class ProviderStore : public ::testing::Test {
protected:
    // Must stay declared before `file`: members are initialised in declaration order, and the path
    // below is built from env.root().
    ScopedHome env;
    fs::path file = env.root() / "data" / "tessaly" / "providers.json";

    // Parses the file with the program's own reader. The function returns a value, so it cannot
    // use ASSERT; on a parse error it records the failure and gives an empty list, which keeps
    // value() from being called on a failed result.
    std::vector<ProviderMetadata> read_back() {
        auto list = provider_metadata_list_from_json(slurp(file));
        EXPECT_TRUE(list.ok()) << list.error();
        return list.ok() ? list.value() : std::vector<ProviderMetadata>{};
    }
};

TEST_F(ProviderStore, WritesTheIndentedArrayByteForByte) {
    // A record without a model still gets the key, written as null, and the text ends at "]" with
    // no newline after it.
    ASSERT_TRUE(store_provider_metadata(record("custom", std::nullopt)).ok());
    EXPECT_EQ(slurp(file),
              "[\n"
              "  {\n"
              "    \"name\": \"custom\",\n"
              "    \"base_url\": \"https://relay.example/v1\",\n"
              "    \"protocol\": \"responses\",\n"
              "    \"default_model\": null,\n"
              "    \"user_agent\": \"ambrel/0.3.2\"\n"
              "  }\n"
              "]");
    // The name mixes what JSON must escape (quote, newline, backslash, 0x01) with what it may
    // leave raw (the Chinese character and 0x7f). The empty model has to come back as "", distinct
    // from the null of the first record.
    ASSERT_TRUE(store_provider_metadata(record("名 \"q\"\n\\\x01\x7f", "")).ok());
    EXPECT_EQ(slurp(file),
              "[\n"
              "  {\n"
              "    \"name\": \"custom\",\n"
              "    \"base_url\": \"https://relay.example/v1\",\n"
              "    \"protocol\": \"responses\",\n"
              "    \"default_model\": null,\n"
              "    \"user_agent\": \"ambrel/0.3.2\"\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"名 \\\"q\\\"\\n\\\\\\u0001\x7f\",\n"
              "    \"base_url\": \"https://relay.example/v1\",\n"
              "    \"protocol\": \"responses\",\n"
              "    \"default_model\": \"\",\n"
              "    \"user_agent\": \"ambrel/0.3.2\"\n"
              "  }\n"
              "]");
}

TEST_F(ProviderStore, ReplacesTheFirstRecordOfTheNameInPlaceOrAppends) {
    ASSERT_TRUE(store_provider_metadata(record("custom", "a")).ok());
    ASSERT_TRUE(store_provider_metadata(record("OpenAI 官方", "b")).ok());
    // The third save reuses the first name with another model and URL. The list must stay at two
    // records with "custom" still in front; removing and appending would put it last.
    ASSERT_TRUE(store_provider_metadata(record("custom", "c", "https://other.example")).ok());
    EXPECT_EQ(read_back(), (std::vector{record("custom", "c", "https://other.example"), record("OpenAI 官方", "b")}));

    // Names are compared exactly: a capital letter or a trailing space makes a new record, so the
    // two records grow to four.
    ASSERT_TRUE(store_provider_metadata(record("Custom", "d")).ok());
    ASSERT_TRUE(store_provider_metadata(record("custom ", "e")).ok());
    EXPECT_EQ(read_back().size(), 4u);
    EXPECT_EQ(read_back()[2], record("Custom", "d"));
    EXPECT_EQ(read_back()[3], record("custom ", "e"));
}

// The list holds no secret: its folder and file take the user's umask, and an
// existing file keeps the mode the user gave it.
TEST_F(ProviderStore, NewFolderAndFileFollowTheUmask) {
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early. Mask 077 leaves 0600 of a file's 0666 and 0700 of a folder's
    // 0777.
    const mode_t saved = ::umask(077);
    const auto stored = store_provider_metadata(record("private"));
    ::umask(saved);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(provider_test::mode_of(file), 0600u);
    EXPECT_EQ(provider_test::mode_of(file.parent_path()), 0700u);

    ::chmod(file.c_str(), 0640);
    // Under the common umask 022 a fresh file would get 0644, so 0640 after this save shows that
    // the old mode was carried over.
    ASSERT_TRUE(store_provider_metadata(record("again")).ok());
    EXPECT_EQ(provider_test::mode_of(file), 0640u);
}

TEST_F(ProviderStore, OnlyTheFirstOfTwoSameNamedRecordsIsReplaced) {
    // Three accepted shapes: an object without default_model, an array giving the five fields by
    // position (model fourth, user agent last), and an object with an unknown field. The save
    // rewrites the whole list, so the untouched records are normalised too.
    spit(file,
         R"([{"name":"dup","base_url":"1","protocol":"p","user_agent":"u"},)"
         R"( ["dup","2","p",null,"u"],)"
         R"( {"name":"x","base_url":"3","protocol":"p","default_model":"m","user_agent":"u","extra":{"k":[1]}}])");
    ASSERT_TRUE(store_provider_metadata(record("dup", "new")).ok());
    EXPECT_EQ(read_back(), (std::vector{record("dup", "new"),
                                        ProviderMetadata{"dup", "2", "p", std::nullopt, "u"},
                                        ProviderMetadata{"x", "3", "p", "m", "u"}}));
    EXPECT_EQ(slurp(file).find("extra"), std::string::npos);  // only the five fields are written
}

TEST_F(ProviderStore, EmptyArrayAndSurroundingWhiteSpaceReadAsAList) {
    // White space around and inside the empty array is accepted, and the save then appends its
    // first record.
    spit(file, " \n[ ]\r\n\t");
    ASSERT_TRUE(store_provider_metadata(record("one")).ok());
    EXPECT_EQ(read_back(), std::vector{record("one")});
}

TEST_F(ProviderStore, AListThatCannotBeReadIsNeverOverwritten) {
    const std::string prefix = "解析 Provider 元数据失败: ";
    const struct {
        std::string text, error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"[\n  {\n    \"name\": \"a\",\n    \"name\": \"b\"\n  }\n]",
         "duplicate field `name` at line 4 column 10"},
        {R"([{"name":"a","base_url":"b","protocol":"c"}])", "missing field `user_agent` at line 1 column 43"},
        {R"([{"name":1,"user_agent":null}])", "invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"([{"name":"a","base_url":"b","protocol":"c","user_agent":"d","default_model":5}])",
         "invalid type: integer `5`, expected a string at line 1 column 77"},
        {R"(["x"])", "invalid type: string \"x\", expected struct ProviderMetadata at line 1 column 4"},
        {R"([["a","b","c",null]])",
         "invalid length 4, expected struct ProviderMetadata with 5 elements at line 1 column 19"},
        {R"([["a","b","c",null,"e","f"]])", "trailing characters at line 1 column 24"},
        {R"([["a","b",null,null,"e"]])", "invalid type: null, expected a string at line 1 column 14"},
        {"[] []", "trailing characters at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {R"([{"name":"a",}])", "trailing comma at line 1 column 14"},
    };
    for (const auto& c : cases) {
        spit(file, c.text);
        const auto result = store_provider_metadata(record("new"));
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error(), prefix + c.error) << c.text;
        // The record being saved is valid in every round, so the old text alone causes the
        // failure, and it must survive byte for byte.
        EXPECT_EQ(slurp(file), c.text);
    }
}

TEST_F(ProviderStore, FileAndFolderFailures) {
    // Not UTF-8.
    spit(file, "[\"\xff\"]");
    // The byte 0xff never occurs in UTF-8. The message is the one for reading, not for parsing, so
    // the encoding is checked before the JSON.
    EXPECT_EQ(store_provider_metadata(record("a")).error(),
              "读取 Provider 元数据失败: the file is not valid UTF-8");
    EXPECT_EQ(slurp(file), "[\"\xff\"]");

    // Only a regular file is read: a FIFO is never waited on (the save would hold
    // the save lock for good), a device never read without end.
    const struct {
        const char* what;
        std::function<void()> make;
        fs::file_type type;
    } not_files[] = {
        {"a FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, fs::file_type::fifo},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, fs::file_type::symlink},
    };
    for (const auto& c : not_files) {
        SCOPED_TRACE(c.what);
        // Clears what the previous step left, since neither mkfifo nor create_symlink replaces an
        // existing entry. For a link this removes the link, not its target.
        fs::remove(file);
        c.make();
        EXPECT_EQ(provider_test::in_child_within_deadline([] {
                      const auto stored = store_provider_metadata(record("a"));
                      return stored.ok() ? std::string() : stored.error();
                  }),
                  "读取 Provider 元数据失败: 不是普通文件");
        // symlink_status does not follow the link, so this sees the entry itself and would notice
        // a save that had replaced it with a regular file.
        EXPECT_EQ(fs::symlink_status(file).type(), c.type);
    }

    // A file stands where the folder "tessaly" belongs.
    fs::remove_all(file.parent_path());
    // Looking up a path through a regular file fails with ENOTDIR. That must be reported, unlike a
    // list that does not exist yet, which the other tests save into without error.
    spit(file.parent_path(), "in the way");
    EXPECT_EQ(store_provider_metadata(record("a")).error(),
              "读取 Provider 元数据失败: " + file.string() + ": Not a directory (os error 20)");

    // The folder cannot be created.
    env.set("XDG_DATA_HOME", "/proc/ambrel-no-such-place");
    // Folders cannot be made under /proc, not even by root, so this fails for every user. The
    // system's own text is left open and only the parts around it are compared.
    const std::string error = store_provider_metadata(record("a")).error();
    EXPECT_EQ(error.rfind("创建应用数据目录失败: /proc/ambrel-no-such-place: ", 0), 0u) << error;
    EXPECT_NE(error.find(" (os error "), std::string::npos);
}

TEST_F(ProviderStore, FallsBackToTheRoamingFolderThenGivesUp) {
    // A relative XDG_DATA_HOME does not count, and the empty HOME leaves no default to derive, so
    // the save moves on to the configuration folder.
    env.set("XDG_DATA_HOME", "relative");
    env.set("HOME", "");
    ASSERT_TRUE(store_provider_metadata(record("a")).ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(env.root() / "config" / "tessaly" / "providers.json"));

    // HOME is still empty here, so no candidate folder is left.
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(store_provider_metadata(record("a")).error(), "无法找到应用数据目录");
    EXPECT_EQ(providers_file_path().error(), "无法找到应用数据目录");
}

TEST(ProviderMetadata, BuiltFromTheConfigWithoutTheKey) {
    const CodexProviderConfig config{"n", "u", "sk-secret", "p", std::nullopt, "ua"};
    // The key is the third field of the config and has no counterpart in the metadata. The
    // credential's user text, checked next, is the prefix plus the name with nothing escaped.
    EXPECT_EQ(provider_metadata_from_config(config), (ProviderMetadata{"n", "u", "p", std::nullopt, "ua"}));
    EXPECT_EQ(provider_credential_user("a\"b\nc"), "provider:a\"b\nc");
}

}  // namespace
}  // namespace ambrel
