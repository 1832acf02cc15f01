// The script bridge's portable half: message decoding, bindings, argument
// checks and the answer and binding scripts.
#include <gtest/gtest.h>

#include "webview/bridge.h"

namespace zk::bridge {
namespace {

// Runs one message through a bridge with a few bindings; the scripts it
// answers with, in order.
struct Harness {
    Bridge b;
    std::vector<std::tuple<int64_t, std::string, std::string>> hkcalls;
    Harness() {
        // The bindings cover a void function, a value, an Error, a Result and no arguments; only
        // hkcall records anything, into hkcalls.
        b.bind("hkcall", bindable(std::function<void(int64_t, std::string, std::string)>(
                             [this](int64_t id, std::string m, std::string p) { hkcalls.emplace_back(id, m, p); })));
        b.bind("sum", bindable(std::function<int64_t(int64_t, int64_t)>([](int64_t a, int64_t b) { return a + b; })));
        b.bind("fail", bindable(std::function<Error(std::string)>([](std::string t) { return Error(t); })));
        b.bind("maybe", bindable(std::function<Result<std::string>(bool)>([](bool ok) -> Result<std::string> {
                   if (ok) return std::string("yes");
                   return Error("no");
               })));
        b.bind("nothing", bindable(std::function<void()>([] {})));
    }
    std::vector<std::string> send(const std::string& text) {
        std::vector<std::string> out;
        // Only the scripts handed to the callback before onMessage returns are collected.
        b.onMessage(text, [&](std::string s) { out.push_back(std::move(s)); });
        return out;
    }
};

// Each answer resolves or rejects window._rpc[id] and then clears that slot. An unbound name
// resolves with null. A wrong count rejects with a fixed text, and a wrong type rejects naming the
// 1-based argument. A message that is not an object with a numeric id and a list or absent params
// gets no answer.
TEST(Bridge, CallsAnswerByTheirOwnSequenceNumber) {
    struct Case {
        const char* name;
        std::string message;
        std::string script;  // "" for no answer at all
    };
    // The quote, backslash, newline and tab check that an Error's text reaches reject as an
    // escaped JSON string.
    const std::string quoted = "say \"hi\" \\ back\nnext\tline";
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the id has to
    // round-trip as an integer.
    const std::vector<Case> cases = {
        {"value", R"({"id":1,"method":"sum","params":[2,40]})",
         "window._rpc[1].resolve(42); window._rpc[1] = undefined"},
        {"no result", R"({"id":2,"method":"nothing","params":[]})",
         "window._rpc[2].resolve(null); window._rpc[2] = undefined"},
        {"no params member", R"({"id":3,"method":"nothing"})",
         "window._rpc[3].resolve(null); window._rpc[3] = undefined"},
        {"unbound name", R"({"id":4,"method":"nobody","params":[1,2,3]})",
         "window._rpc[4].resolve(null); window._rpc[4] = undefined"},
        {"too few", R"({"id":5,"method":"hkcall","params":[7,"state"]})",
         "window._rpc[5].reject(\"function arguments mismatch\"); window._rpc[5] = undefined"},
        {"too many", R"({"id":6,"method":"sum","params":[1,2,3]})",
         "window._rpc[6].reject(\"function arguments mismatch\"); window._rpc[6] = undefined"},
        {"wrong type", R"({"id":7,"method":"sum","params":["1",2]})",
         "window._rpc[7].reject(\"json: cannot unmarshal string into argument 1 of type integer\"); "
         "window._rpc[7] = undefined"},
        {"fraction for an integer", R"({"id":8,"method":"sum","params":[1,2.5]})",
         "window._rpc[8].reject(\"json: cannot unmarshal number 2.5 into argument 2 of type integer\"); "
         "window._rpc[8] = undefined"},
        {"error result", R"({"id":9,"method":"fail","params":[)" + json::dump(json::Json(quoted)) + "]}",
         "window._rpc[9].reject(" + json::dump(json::Json(quoted)) + "); window._rpc[9] = undefined"},
        {"value or error: value", R"({"id":10,"method":"maybe","params":[true]})",
         "window._rpc[10].resolve(\"yes\"); window._rpc[10] = undefined"},
        {"value or error: error", R"({"id":11,"method":"maybe","params":[false]})",
         "window._rpc[11].reject(\"no\"); window._rpc[11] = undefined"},
        {"64-bit id", R"({"id":9007199254740993,"method":"nothing","params":[]})",
         "window._rpc[9007199254740993].resolve(null); window._rpc[9007199254740993] = undefined"},
        {"not JSON", "hkcall(1)", ""},
        {"not an object", "[1,2]", ""},
        {"id not a number", R"({"id":"1","method":"nothing","params":[]})", ""},
        {"params not a list", R"({"id":1,"method":"nothing","params":{}})", ""},
    };
    for (const Case& c : cases) {
        // A fresh harness per case keeps bindings and hkcalls from carrying over; no case sends a
        // complete hkcall, so hkcalls must stay empty.
        Harness h;
        std::vector<std::string> got = h.send(c.message);
        if (c.script.empty()) {
            EXPECT_TRUE(got.empty()) << c.name << ": " << (got.empty() ? "" : got[0]);
        } else {
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_EQ(got[0], c.script) << c.name;
        }
        EXPECT_TRUE(h.hkcalls.empty()) << c.name;
    }
}

TEST(Bridge, TwoCallsBeforeTheFirstAnswerReachTheFunctionInOrder) {
    // The first hkcall parameter (7, 8) differs from the message id (1, 2). Answers follow the
    // message id, and the calls arrive with their arguments in send order.
    Harness h;
    auto a = h.send(R"({"id":1,"method":"hkcall","params":[7,"state","{}"]})");
    auto b = h.send(R"({"id":2,"method":"hkcall","params":[8,"nodes","{\"force\":true}"]})");
    ASSERT_EQ(h.hkcalls.size(), 2u);
    EXPECT_EQ(h.hkcalls[0], std::make_tuple(int64_t(7), std::string("state"), std::string("{}")));
    EXPECT_EQ(h.hkcalls[1], std::make_tuple(int64_t(8), std::string("nodes"), std::string("{\"force\":true}")));
    EXPECT_EQ(a, std::vector<std::string>{"window._rpc[1].resolve(null); window._rpc[1] = undefined"});
    EXPECT_EQ(b, std::vector<std::string>{"window._rpc[2].resolve(null); window._rpc[2] = undefined"});
}

TEST(Bridge, ASecondBindingOfANameReplacesTheFirst) {
    Harness h;
    // Rebinding sum to multiply gives 6 * 7 = 42, which shows the new function ran, since the old
    // one would give 13.
    h.b.bind("sum", bindable(std::function<int64_t(int64_t, int64_t)>([](int64_t a, int64_t b) { return a * b; })));
    EXPECT_EQ(h.send(R"({"id":1,"method":"sum","params":[6,7]})")[0],
              "window._rpc[1].resolve(42); window._rpc[1] = undefined");
}

TEST(Bridge, StringsGoIntoScriptsAsLiterals) {
    // Quotes, backslashes and newlines are escaped; "</script>" is left as it is.
    EXPECT_EQ(jsString("a\"b\\c\nd</script>"), R"("a\"b\\c\nd</script>")");
    EXPECT_EQ(jsString("line\xE2\x80\xA8sep\xE2\x80\xA9"), R"("line\u2028sep\u2029")");
    // 0xFF can never start a UTF-8 sequence, so it becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_EQ(jsString("\xFF"), "\"\xEF\xBF\xBD\"");  // invalid UTF-8 replaced, never thrown
    // The bound name passes through the same literal escaping into the script's name variable.
    std::string s = bindScript("hk\"call");
    EXPECT_NE(s.find(R"(var name = "hk\"call";)"), std::string::npos) << s;
}

}  // namespace
}  // namespace zk::bridge
