/*
 * Tests the YAML layer end to end. It resolves plain scalars to types and parses documents while
 * keeping style, tag and expanded aliases. It emits text byte for byte as libyaml would, using
 * emitThroughLibyaml as the reference. It streams one root list out through parseTaking and
 * refuses alias bombs, deep nesting, tag floods and bad text. Because parsed nodes carry their
 * style and tag and emit uses them, a document read in can be written back unchanged.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <functional>

#include <random>
#include <string>
#include <vector>

namespace zk::yaml {
namespace {

// As the table shows, yes and on stay strings, and 0x and 0o are integers while 0b is not. Dotted
// numbers and host names stay strings, and neither "1e" nor "+" is a number.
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
        // find looks up a key in a mapping and gives null when it is absent.
        const Node* n = doc->find(c.key);
        ASSERT_NE(n, nullptr) << c.key;
        EXPECT_EQ(n->style(), c.style) << c.key;
        EXPECT_EQ(n->scalarType(), c.type) << c.key;
        EXPECT_EQ(n->text(), c.text) << c.key;
    }
    // textOr gives the fallback for a plain scalar that resolves to a non-string type (123 is Int)
    // and the text for a quoted one.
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
    // Quote styles, the !!str tag, a nested map, and sequences written without extra indent under
    // a key must all come back byte for byte.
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
    // Texts that would read as another type when plain (true, 8080), and the empty text, get
    // double quotes. Text containing ": " gets single quotes, and everything else stays plain.
    EXPECT_EQ(*out, "a: \"true\"\nb: \"8080\"\nc: 节点选择\nd: \"\"\ne: 'x: y'\nn: 17890\nt: false\n");
    auto back = parse(*out);
    ASSERT_TRUE(back);
    // Reading the output back gives strings for all five texts, so the quoting preserved their
    // type.
    for (const char* k : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(back->find(k)->isText()) << k;
    EXPECT_EQ(back->find("n")->scalarType(), ScalarType::Int);
}

// The Writer must give libyaml's bytes: a table of texts that take each of
// its paths (quoting, escapes, breaks, indicators, block scalars, tags,
// complex keys), each as a value, a key and an item, then random trees.
TEST(Yaml, WriterWritesWhatLibyamlWrites) {
    const std::vector<std::string> texts = {
        "", "plain", "two words", " lead", "trail ", "a: b", "a:b", "a #b", "a#b", "#c", "- x", "-x", "---",
        "...", "?x", "? x", ":x", "[x]", "x]", "{x}", "a,b", ",a", "&a", "*a", "!a", "|a", ">a", "'q'", "it's",
        "\"d\"", "%a", "@a", "`a", "true", "null", "~", "443", "0x1F", "1.5", ".inf", "line\nbreak", "end\n",
        "\nstart", "two\n\nbreaks", "keep\n\n", "sp \nbr", "br\n sp", "tab\there", std::string("nul\0x", 5), "del\x7f",
        "bell\a", "esc\x1b", "cr\rx", "香港 01", "\xc2\x85nel", "no\xc2\xa0" "break", "ls\xe2\x80\xa8ps\xe2\x80\xa9",
        "\xef\xbb\xbf" "bom", "\xef\xbf\xbe", "\xed\x9f\xbf", "\xee\x80\x80", "\xf0\x9f\x87\xad\xf0\x9f\x87\xb0 flag",
        "\xc3\xa9", std::string(128, 'k'), std::string(129, 'k'), std::string(127, 'k') + ": v"};
    // Tags cover the empty, bare, local, full core and malformed forms.
    const std::vector<std::string> tags = {"", "!", "!x", "tag:yaml.org,2002:str", "tag:yaml.org,2002:", "x y",
                                           "!\xc3\xa9"};
    // Both writers must agree on success or failure, and on the bytes when both succeed. An ASSERT
    // inside the lambda returns only from the lambda.
    auto check = [](const Node& n, const std::string& what) {
        auto ours = emit(n);
        auto theirs = emitThroughLibyaml(n);
        ASSERT_EQ(bool(ours), bool(theirs)) << what;
        if (ours) {
            EXPECT_EQ(*ours, *theirs) << what;
        }
    };
    // Each style value from 0 through Folded is tried, with every text both untagged and with the
    // tag at the style's index modulo the tag count.
    for (size_t style = 0; style <= static_cast<size_t>(Style::Folded); ++style) {
        for (const std::string& t : texts) {
            for (const std::string& tag : {tags[0], tags[style % tags.size()]}) {
                Node v = Node::scalar(t, static_cast<Style>(style));
                v.setTag(tag);
                Node m = Node::map();
                // Children of a map alternate key and value. This builds the scalar as both key
                // and value, then key "k" holding a sequence of the scalar, an empty sequence and
                // an empty map.
                m.children().push_back(v);
                m.children().push_back(v);
                m.children().push_back(Node::str("k"));
                Node seq = Node::seq();
                seq.push(v);
                seq.push(Node::seq());
                seq.push(Node::map());
                m.children().push_back(seq);
                std::string what = "style " + std::to_string(style) + " tag '" + tag + "' text '" + t + "'";
                check(v, what + " alone");
                check(m, what);
            }
        }
    }
    // Random trees: nested and empty collections, collections as keys,
    // sequences in mappings (written without indent) and in sequences.
    std::mt19937 rng(15);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Depth above 3 forces a scalar, which bounds the tree; kind 0 is a scalar, 1 a sequence and 2
    // a mapping.
    std::function<Node(int)> tree = [&](int depth) {
        size_t kind = depth > 3 ? 0 : pick(3);
        if (kind == 0) {
            std::string t;
            for (size_t i = pick(4); i > 0; --i) t += texts[pick(texts.size())];
            Node n = Node::scalar(t, static_cast<Style>(pick(6)));
            if (pick(6) == 0) n.setTag(tags[pick(tags.size())]);
            return n;
        }
        Node n = kind == 1 ? Node::seq() : Node::map();
        for (size_t i = pick(4); i > 0; --i) {
            // Mapping keys are plain scalars three times in four, and a whole subtree otherwise,
            // so collections appear as keys.
            if (kind == 2) n.children().push_back(pick(4) == 0 ? tree(depth + 1) : Node::scalar(texts[pick(texts.size())], Style::Plain));
            n.children().push_back(tree(depth + 1));
        }
        if (pick(5) == 0) n.setTag(tags[pick(tags.size())]);
        return n;
    };
    // The fixed seed makes the 3000 trees the same on every run; the loop stops at the first
    // failure to keep the output short.
    for (int i = 0; i < 3000; ++i) {
        check(tree(0), "random tree " + std::to_string(i));
        if (HasFailure()) break;
    }
    // Texts libyaml refuses to write are refused too.
    EXPECT_FALSE(emit(Node::plain("\xff")));
    EXPECT_FALSE(emit(Node::plain("\xc0\x80")));
}

// The list under the root's first key of that name is handed over item by
// item and left empty in the tree; anything else stays in the tree.
TEST(Yaml, ParseTakingHandsOverTheItemsOfOneList) {
    struct Case {
        const char* name;
        const char* doc;
        std::vector<std::string> taken;  // the items' "n" values
        size_t left;                      // items left in the tree's first "proxies"
    } cases[] = {
        {"the list", "a: 1\nproxies:\n- {n: x}\n- {n: y}\nb: [1]\n", {"x", "y"}, 0},
        {"only the first key of that name", "proxies: [{n: x}]\nproxies: [{n: y}]\n", {"x"}, 0},
        {"a quoted key", "'proxies': [{n: x}]\n", {"x"}, 0},
        {"nested lists stay", "other: {proxies: [{n: x}]}\nproxies: [{n: y}]\n", {"y"}, 0},
        {"an item through an alias", "a: &r {n: x}\nproxies: [*r, {n: y}]\n", {"x", "y"}, 0},
        {"a list with an anchor stays whole", "proxies: &p [{n: x}]\nagain: *p\n", {}, 1},
        {"no list", "proxies: {n: x}\n", {}, 0},
        {"a list at the root", "- proxies\n- [{n: x}]\n", {}, 0},
    };
    // Each item arrives as a moved Node; the test records its n value, or ? when it has none.
    for (const auto& c : cases) {
        std::vector<std::string> taken;
        auto doc = parseTaking(c.doc, "proxies", [&](Node&& item) {
            const Node* n = item.find("n");
            taken.push_back(n ? n->text() : "?");
        });
        ASSERT_TRUE(doc) << c.name << ": " << doc.error().text();
        EXPECT_EQ(taken, c.taken) << c.name;
        const Node* list = doc->find("proxies");
        // left counts items still in the tree's first proxies list: 0 when they were handed over
        // or there is no list, and 1 when an anchored list stays whole.
        EXPECT_EQ(list && list->isSeq() ? list->size() : 0, c.left) << c.name;
    }
    std::vector<Node> none;
    // A syntax error after the list fails the whole parse.
    auto bad = parseTaking("proxies: [{n: x}]\n{", "proxies", [&](Node&& item) { none.push_back(std::move(item)); });
    EXPECT_FALSE(bad);
}

TEST(Yaml, AliasesAreExpanded) {
    // The alias expands into a full mapping, so find works on the node that refers to it.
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
    // 10000 nested flow sequences and 10000 ever-deeper block keys each must be refused as too
    // deeply nested.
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
        // Each refusal is recognised by a word in its message.
        EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
    }
}

// Tags are shared between nodes; what one document brings must not hold
// back the next one, and a node keeps its tag after its document is gone.
TEST(Yaml, TagLimitIsPerDocument) {
    // Builds count keys, each with its own local tag !t<i>, so the number of distinct tags equals
    // count.
    auto tagged = [](int from, int count) {
        std::string doc;
        for (int i = from; i < from + count; ++i)
            doc += "k" + std::to_string(i) + ": !t" + std::to_string(i) + " v\n";
        return doc;
    };
    // One tag more than maxTags in a single document is refused.
    auto over = parse(tagged(0, static_cast<int>(ParseLimits{}.maxTags) + 1));
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().text().find("too many different tags"), std::string::npos)
        << over.error().text();

    Node kept;
    {
        auto full = parse(tagged(100000, static_cast<int>(ParseLimits{}.maxTags)));
        ASSERT_TRUE(full) << full.error().text();
        // kept is copied out and moved is moved out inside the scope; both must still report their
        // tag after the document is destroyed.
        kept = *full->find("k100000");
        Node moved = std::move(*full->find("k100001"));
        EXPECT_EQ(moved.tag(), "!t100001");
    }
    EXPECT_EQ(kept.tag(), "!t100000");
    // Two more documents, each with exactly maxTags tags, must parse, so the limit counts each
    // document on its own.
    for (int from : {200000, 300000}) {
        auto again = parse(tagged(from, static_cast<int>(ParseLimits{}.maxTags)));
        ASSERT_TRUE(again) << from << ": " << again.error().text();
    }
    auto fresh = parse("a: !fresh x\n");
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(fresh->find("a")->tag(), "!fresh");
    // Parsing later documents must not change the tag of a node kept from an earlier one.
    EXPECT_EQ(kept.tag(), "!t100000");
}

TEST(Yaml, EmptyDocumentIsNull) {
    auto r = parse("");
    ASSERT_TRUE(r);
    // Empty text parses successfully to a null scalar rather than an error.
    EXPECT_EQ(r->scalarType(), ScalarType::Null);
}

}  // namespace
}  // namespace zk::yaml
