// SPDX-License-Identifier: GPL-3.0-or-later
// Page messages taken from JavaScript values as the web view hands them over: only the
// members the bridge reads, whatever else the page put in.
#include "app/script_message.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge.h"

namespace tonavirk {
namespace {

using nlohmann::json;

class MessageBodyTest : public ::testing::Test {
protected:
    // One context for the process, never torn down: JavaScriptCore's VM teardown calls the
    // std::shared_ptr code of this binary, which UBSan's vptr check misreads (JSC has no RTTI).
    static void SetUpTestSuite() {
        if (!context_) context_ = jsc_context_new();
    }

    json bodyOf(const std::string& script) {
        JSCValue* value = jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
        EXPECT_EQ(jsc_context_get_exception(context_), nullptr) << script;
        json body = messageBody(value, Bridge::messageKeys);
        g_object_unref(value);
        return body;
    }

    static inline JSCContext* context_ = nullptr;
};

TEST_F(MessageBodyTest, TakesTheMembersTheBridgeReads) {
    struct Case {
        const char* script;
        json body;
    };
    const Case cases[] = {
        {"({type: 'describe'})", {{"type", "describe"}}},
        {"({type: 'motion', on: true})", {{"type", "motion"}, {"on", true}}},
        {"({type: 'motion', on: false})", {{"type", "motion"}, {"on", false}}},
        {"({type: 'motion', on: 'yes'})", {{"type", "motion"}, {"on", "yes"}}},
        {"({type: 'motion', on: 1})", {{"type", "motion"}, {"on", 1.0}}},
        {"({type: 'motion', on: {deep: true}})", {{"type", "motion"}, {"on", nullptr}}},
        {"({type: 'motion', on: undefined})", {{"type", "motion"}}},
        {"({type: 'routes', routes: '[]'})", {{"type", "routes"}, {"routes", "[]"}}},
        {"({type: 7})", {{"type", 7.0}}},
        {"({type: null})", {{"type", nullptr}}},
        {"({type: ['start']})", {{"type", nullptr}}},
        {"({type: 'Start'})", {{"type", "Start"}}},
        {"({type: 'caf\\u00e9 \\u2013'})", {{"type", "caf\u00e9 \u2013"}}},
        {"({})", json::object()},
        {"({kind: 'start'})", json::object()},
        {"({type: 'describe', extra: [1, 2, {deep: [null]}], big: 'x'.repeat(100000)})", {{"type", "describe"}}},
        // Structured cloning keeps cycles, which have no JSON form; the message still reads.
        {"(() => { const m = {type: 'start'}; m.self = m; return m; })()", {{"type", "start"}}},
        {"new Date(0)", json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(bodyOf(c.script), c.body) << c.script;
}

TEST_F(MessageBodyTest, AnythingButAPlainObjectIsNull) {
    for (const char* script : {"[]", "[{type: 'start'}]", "'start'", "42", "null", "true", "undefined"}) {
        EXPECT_TRUE(bodyOf(script).is_null()) << script;
    }
    EXPECT_TRUE(messageBody(nullptr, Bridge::messageKeys).is_null());
}

TEST_F(MessageBodyTest, AHugeTypeIsKeptWhole) {
    json body = bodyOf("({type: 'y'.repeat(100 * 1024)})");
    ASSERT_TRUE(body["type"].is_string());
    EXPECT_EQ(body["type"].get_ref<const std::string&>(), std::string(100 * 1024, 'y'));
}

}  // namespace
}  // namespace tonavirk
