#include "base/yaml.h"

#include <gtest/gtest.h>

#include <string>

namespace zk::yaml {
namespace {

TEST(Yaml, PlainScalarTypesFollowTheCoreSchema) {
    struct Case {
        const char* text;
        ScalarType want;
    } cases[] = {
        {"", ScalarType::Null},          {"~", ScalarType::Null},
        {"null", ScalarType::Null},      {"NULL", ScalarType::Null},
        {"true", ScalarType::Bool},      {"False", ScalarType::Bool},
        {"yes", ScalarType::Str},        {"on", ScalarType::Str},
        {"443", ScalarType::Int},        {"-7", ScalarType::Int},
        {"0x1F", ScalarType::Int},       {"0o17", ScalarType::Int},
        {"0b101", ScalarType::Str},      {"1.5", ScalarType::Float},
        {"1e3", ScalarType::Float},      {".5", ScalarType::Float},
        {"-.inf", ScalarType::Float},    {".NaN", ScalarType::Float},
        {"1.2.3.4", ScalarType::Str},    {"example.com", ScalarType::Str},
        {"1e", ScalarType::Str},         {"+", ScalarType::Str},
        {"::1", ScalarType::Str},        {"香港 01", ScalarType::Str},
    };
    for (const auto& c : cases) EXPECT_EQ(resolvePlain(c.text), c.want) << c.text;
}

TEST(Yaml, ScalarsKeepTextStyleAndType) {
    auto doc = parse(
        "a: 123\n"
        "b: '123'\n"
        "c: \"true\"\n"
        "d: !!str 42\n"
        "e: plain text\n"
        "f: |\n  line\n"
        "g: ~\n");
    ASSERT_TRUE(doc) << doc.error().text();
    struct Case {
        const char* key;
        Style style;
        ScalarType type;
        const char* text;
    } cases[] = {
        {"a", Style::Plain, ScalarType::Int, "123"},
        {"b", Style::SingleQuoted, ScalarType::Str, "123"},
        {"c", Style::DoubleQuoted, ScalarType::Str, "true"},
        {"d", Style::Plain, ScalarType::Str, "42"},
        {"e", Style::Plain, ScalarType::Str, "plain text"},
        {"f", Style::Literal, ScalarType::Str, "line\n"},
        {"g", Style::Plain, ScalarType::Null, "~"},
    };
    for (const auto& c : cases) {
        const Node* n = doc->find(c.key);
        ASSERT_NE(n, nullptr) << c.key;
        EXPECT_EQ(n->style(), c.style) << c.key;
        EXPECT_EQ(n->scalarType(), c.type) << c.key;
        EXPECT_EQ(n->text(), c.text) << c.key;
    }
    EXPECT_EQ(doc->find("a")->textOr("none"), "none");
    EXPECT_EQ(doc->find("b")->textOr("none"), "123");
}

TEST(Yaml, EmitWritesBackWhatWasRead) {
    const std::string src =
        "proxies:\n"
        "- name: '香港 01'\n"
        "  type: vless\n"
        "  server: 1.2.3.4\n"
        "  port: 443\n"
        "  udp: true\n"
        "  password: \"0123\"\n"
        "  tag: !!str 8080\n"
        "  reality-opts:\n"
        "    public-key: abc\n"
        "  alpn:\n"
        "  - h2\n"
        "  - http/1.1\n";
    auto doc = parse(src);
    ASSERT_TRUE(doc) << doc.error().text();
    auto out = emit(*doc);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, src);
}

TEST(Yaml, MadeStringsAreQuotedOnlyWhenPlainWouldChangeTheirType) {
    Node m = Node::map();
    m.set("a", Node::str("true"));
    m.set("b", Node::str("8080"));
    m.set("c", Node::str("节点选择"));
    m.set("d", Node::str(""));
    m.set("e", Node::str("x: y"));
    m.set("n", Node::integer(17890));
    m.set("t", Node::boolean(false));
    auto out = emit(m);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "a: \"true\"\nb: \"8080\"\nc: 节点选择\nd: \"\"\ne: 'x: y'\nn: 17890\nt: false\n");
    auto back = parse(*out);
    ASSERT_TRUE(back);
    for (const char* k : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(back->find(k)->isText()) << k;
    EXPECT_EQ(back->find("n")->scalarType(), ScalarType::Int);
}

TEST(Yaml, AliasesAreExpanded) {
    auto doc = parse("base: &b {type: ss, port: 1}\nnode: *b\n");
    ASSERT_TRUE(doc) << doc.error().text();
    const Node* n = doc->find("node");
    ASSERT_TRUE(n && n->isMap());
    EXPECT_EQ(n->find("type")->text(), "ss");
}

TEST(Yaml, RefusesBadDocumentsInBoundedTime) {
    // Nine levels of nine aliases each: a billion leaves if expanded.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 9; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 9; ++k) bomb += (k ? ", " : "") + prev;
        bomb += "]\n";
    }
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    std::string deepMap;
    for (int i = 0; i < 10000; ++i) deepMap += std::string(static_cast<size_t>(i), ' ') + "k:\n";

    struct Case {
        const char* name;
        std::string text;
        const char* want;
    } cases[] = {
        {"alias bomb", bomb, "expand"},
        {"deep flow", deep, "nested"},
        {"deep block", deepMap, "nested"},
        {"invalid utf-8", "name: \"\xff\xfe\"\n", "YAML"},
        {"unknown anchor", "a: *nope\n", "anchor"},
        {"syntax", "a: [1, 2\n", "YAML"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
    }
}

// Tags are shared between nodes; what one document brings must not hold
// back the next one, and a node keeps its tag after its document is gone.
TEST(Yaml, TagLimitIsPerDocument) {
    auto tagged = [](int from, int count) {
        std::string doc;
        for (int i = from; i < from + count; ++i)
            doc += "k" + std::to_string(i) + ": !t" + std::to_string(i) + " v\n";
        return doc;
    };
    auto over = parse(tagged(0, static_cast<int>(ParseLimits{}.maxTags) + 1));
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().text().find("too many different tags"), std::string::npos)
        << over.error().text();

    Node kept;
    {
        auto full = parse(tagged(100000, static_cast<int>(ParseLimits{}.maxTags)));
        ASSERT_TRUE(full) << full.error().text();
        kept = *full->find("k100000");
        Node moved = std::move(*full->find("k100001"));
        EXPECT_EQ(moved.tag(), "!t100001");
    }
    EXPECT_EQ(kept.tag(), "!t100000");
    for (int from : {200000, 300000}) {
        auto again = parse(tagged(from, static_cast<int>(ParseLimits{}.maxTags)));
        ASSERT_TRUE(again) << from << ": " << again.error().text();
    }
    auto fresh = parse("a: !fresh x\n");
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(fresh->find("a")->tag(), "!fresh");
    EXPECT_EQ(kept.tag(), "!t100000");
}

TEST(Yaml, EmptyDocumentIsNull) {
    auto r = parse("");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->scalarType(), ScalarType::Null);
}

}  // namespace
}  // namespace zk::yaml
