// test_lua_engine_script.cpp - generated service scripts, their Lua states
// and the upvalue index.
#include "fixtures/lua_engine_support.h"

#include <set>
#include <string>

#include "../../object_map/om_prelude.h"

namespace {

// Checks the Lua script generated for a service, the state made from it and the index that maps
// variable names to upvalue numbers. Loading JSON and building leaves script, luast and
// upvalue_index on the service, and they are set step by step: a service of bare variable names
// gets none of them, a script that fails to load keeps its text but has no state, and an
// expression without variables has a state but no index. The later tests look into the finished
// state for its globals and run expressions in it.
constexpr int kLineScriptFailed = 236;

// The exact text expected for two_expression_service. Variables become locals at the top in order
// of first use, so the functions below share them as upvalues. The last function adds them up in
// the same order, which gives t_raw number 1 and limit number 2.
const char kTwoExpressionScript[] =
    "\n"
    "local t_raw = 0\n"
    "local limit = 0\n"
    "\n"
    "function lxf_temp_f()\n"
    "\treturn t_raw * 1.8 + 32\n"
    "end\n"
    "function lxf_alarm()\n"
    "\tif t_raw > limit then return 1 else return 0 end\n"
    "end\n"
    "function lnx_ALL_UPVALUES()\n"
    "\tlocal _LV_ALL = 0\n"
    "\t_LV_ALL = _LV_ALL + t_raw\n"
    "\t_LV_ALL = _LV_ALL + limit\n"
    "\treturn _LV_ALL\n"
    "end\n";

// The first output is a bare variable name and gets no function. The second is a plain expression
// and is given a "return" prefix, while the third contains its own return and goes into the script
// unchanged.
std::string two_expression_service()
{
    return service_json("env", output_json("temp", "t_raw") + "," + output_json("temp_f", "t_raw * 1.8 + 32") + "," +
                                   output_json("alarm", "if t_raw > limit then return 1 else return 0 end", "int32"));
}

using ScriptTest = LuaEngineTest;

TEST_F(ScriptTest, TwoExpressionsOverSharedVariablesGiveExactScriptStateAndIndex)
{
    std::string out = load_and_build(one_object(two_expression_service()));
    service_cfg *svc = service("obj", "env");
    ASSERT_NE(svc->script, nullptr);
    EXPECT_EQ(std::string(svc->script), kTwoExpressionScript);
    EXPECT_EQ(strlen(svc->script), 281u);

    ASSERT_NE(svc->luast, nullptr);
    EXPECT_EQ(upvalue_number(svc, "t_raw"), 1);
    EXPECT_EQ(upvalue_number(svc, "limit"), 2);
    EXPECT_EQ(stack_top(svc), 0);
    // The build prints the script and the index on standard output, which load_and_build hands
    // back; the whole text is attached to a failure message.
    EXPECT_NE(out.find(std::string("script:") + kTwoExpressionScript + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tupvalue[1]: t_raw\n\tupvalue[2]: limit\n"), std::string::npos) << out;
    EXPECT_TRUE(syslog_capture::records().empty());
}

TEST_F(ScriptTest, ServiceWithoutExpressionsHasNoScriptAndNoState)
{
    // A name with blanks around it, like " t_b ", still counts as a bare variable and not as an
    // expression.
    load_and_build(one_object(service_json("plain", output_json("a", "t_a") + "," + output_json("b", " t_b "))));
    service_cfg *svc = service("obj", "plain");
    EXPECT_EQ(svc->script, nullptr);
    EXPECT_EQ(svc->luast, nullptr);
    EXPECT_EQ(svc->upvalue_index, nullptr);
    EXPECT_TRUE(syslog_capture::records().empty());
}

TEST_F(ScriptTest, ExpressionWithoutVariablesRunsWithoutIndex)
{
    std::string out = load_and_build(one_object(service_json("const", output_json("answer", "42", "int32"))));
    service_cfg *svc = service("obj", "const");
    ASSERT_NE(svc->script, nullptr);
    EXPECT_EQ(std::string(svc->script), "\n\nfunction lxf_answer()\n\treturn 42\nend\n"
                                         "function lnx_ALL_UPVALUES()\n\tlocal _LV_ALL = 0\n\treturn _LV_ALL\nend\n");
    ASSERT_NE(svc->luast, nullptr);
    // The summing function has nothing to refer to, so there are no upvalues to index. exec works
    // all the same, and without a bind before it.
    EXPECT_EQ(svc->upvalue_index, nullptr);
    EXPECT_EQ(out.find("upvalue["), std::string::npos);

    service_cfg *inst = make_instance(svc);
    output_item *item = output(inst, "answer");
    EXPECT_EQ(exec(inst, item), 0);
    EXPECT_EQ(item->value.type, OM_TYPE_INT);
    EXPECT_EQ(item->value.v.i, 42);
}

// "return" anywhere in the text, even inside a longer name, drops the prefix:
// the bare expression is no Lua statement, so the whole script fails to load
// and its sibling service keeps working.
TEST_F(ScriptTest, ReturnInsideANameMakesTheScriptFailToLoad)
{
    // Loading and building are separate here so that standard error can be captured around the
    // build alone and compared in full with the script dump.
    load(one_object(service_json("bad", output_json("flag", "returned_flow + 1") + "," + output_json("ok", "x + 1")) +
                    "," + service_json("good", output_json("y2", "y * 2"))));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    build_luaexp(&state);
    std::string err = testing::internal::GetCapturedStderr();
    fflush(stdout);
    testing::internal::GetCapturedStdout();

    service_cfg *bad = service("obj", "bad");
    ASSERT_NE(bad->script, nullptr);
    EXPECT_NE(std::string(bad->script).find("function lxf_flag()\n\treturned_flow + 1\nend\n"), std::string::npos);
    // The ok output is valid by itself, but it shares the script with flag and so loses its state
    // too.
    EXPECT_EQ(bad->luast, nullptr);
    EXPECT_EQ(bad->upvalue_index, nullptr);
    auto recs = logged(kLineScriptFailed);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "Fatal lua error, failed to load script: 1");
    EXPECT_EQ(recs[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(err, std::string("Error, invalid constructed lua script:\n") + bad->script + "\n");

    service_cfg *good = service("obj", "good");
    EXPECT_NE(good->luast, nullptr);
    EXPECT_EQ(upvalue_number(good, "y"), 1);
}

// Lua 5.1 allows 60 upvalues per function: lnx_ALL_UPVALUES refers to every
// variable, so 61 distinct variables leave the service without a state.
TEST_F(ScriptTest, UpvalueLimitOfSixtyVariables)
{
    struct Case {
        int variables;
        bool has_state;
    } cases[] = {{60, true}, {61, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variables);
        // Builds v1 + v2 + ... up to the wanted count, so the order of first use equals the number
        // in the name and v60 must get upvalue number 60.
        std::string desc = "v1";
        for (int i = 2; i <= c.variables; ++i)
            desc += " + v" + std::to_string(i);
        std::string sid = "sum" + std::to_string(c.variables);
        syslog_capture::clear();
        testing::internal::CaptureStderr();
        load_and_build(one_object(service_json(sid, output_json("total", desc))));
        testing::internal::GetCapturedStderr();
        service_cfg *svc = service("obj", sid.c_str());
        // The variables are counted before the script is loaded, so the count is right even for
        // the service that ends up without a state.
        ASSERT_EQ(svc->op_ref_keys_cnt, c.variables);
        EXPECT_EQ(svc->luast != nullptr, c.has_state);
        EXPECT_EQ(logged(kLineScriptFailed).size(), c.has_state ? 0u : 1u);
        if (c.has_state) {
            EXPECT_EQ(upvalue_number(svc, ("v" + std::to_string(c.variables)).c_str()), c.variables);
        }
    }
}

// Names and expressions far beyond the usual 512-byte margin still give a
// whole script that loads and computes the right value.
TEST_F(ScriptTest, LongNamesAndExpressionsGiveAWholeScript)
{
    // The sizes are 700 characters for the variable, 2401 for the sum ("1" and 600 times " + 1")
    // and 600 for the id. Comparing the whole script shows a cut or an overlap anywhere in it.
    std::string longvar(700, 'q');
    std::string sum = "1";
    for (int i = 0; i < 600; ++i)
        sum += " + 1";
    std::string longid(600, 'i');
    load_and_build(one_object(service_json(
        "long", output_json("sum", sum, "int32") + "," + output_json(longid, longvar + " * 2", "int32"))));
    service_cfg *svc = service("obj", "long");
    ASSERT_NE(svc->script, nullptr);
    std::string expected = "\nlocal " + longvar + " = 0\n\nfunction lxf_sum()\n\treturn " + sum + "\nend\n" +
                           "function lxf_" + longid + "()\n\treturn " + longvar + " * 2\nend\n" +
                           "function lnx_ALL_UPVALUES()\n\tlocal _LV_ALL = 0\n\t_LV_ALL = _LV_ALL + " + longvar +
                           "\n\treturn _LV_ALL\nend\n";
    EXPECT_EQ(std::string(svc->script), expected);
    ASSERT_NE(svc->luast, nullptr);
    EXPECT_EQ(upvalue_number(svc, longvar.c_str()), 1);

    service_cfg *inst = make_instance(svc);
    set_number(inst, longvar.c_str(), 21);
    bind(inst);
    // Only sum is evaluated, giving 1 + 600 = 601. The function of the long id is in the script,
    // but exec cuts names at 127 characters and could not find it.
    output_item *item = output(inst, "sum");
    EXPECT_EQ(exec(inst, item), 0);
    EXPECT_EQ(item->value.v.i, 601);
}

// The prelude's globals are in every state: the bit operations as plain
// functions for expressions, the modules and the broker address as globals.
TEST_F(ScriptTest, PreludeGlobalsAreInEveryState)
{
    load_and_build(one_object(service_json(
        "bits", output_json("low", "band(x, 0xff) + bor(0, 0x100) + bxor(1, 1) + lshift(1, 2) + bnot(0)", "int32"))));
    service_cfg *svc = service("obj", "bits");
    ASSERT_NE(svc->luast, nullptr);
    service_cfg *inst = make_instance(svc);
    set_number(inst, "x", 0x1234);
    bind(inst);
    output_item *low = output(inst, "low");
    EXPECT_EQ(exec(inst, low), 0);
    // Term by term: 0x1234 masked with 0xff is 52, then 256, 0, 4 and -1 for bnot(0), which is
    // signed; together 311.
    EXPECT_EQ(low->value.v.i, 0x34 + 0x100 + 0 + 4 - 1);

    lua_State *L = svc->luast;
    for (const char *global : {"bit", "lpack", "cjson", "base64", "syslog", "bcd", "sqlite3"}) {
        lua_getglobal(L, global);
        EXPECT_EQ(lua_type(L, -1), LUA_TTABLE) << global;
        lua_pop(L, 1);
    }
    lua_getglobal(L, "broker_addr");
    EXPECT_STREQ(lua_tostring(L, -1), "localhost");
    lua_getglobal(L, "broker_port");
    EXPECT_EQ(lua_tonumber(L, -1), 1883);
    // Drops the two values left by the reads above, since this state is the service's own and is
    // expected to have an empty stack.
    lua_settop(L, 0);
}

// The list of prelude globals that the template checker warns about is the
// prelude's own: a service state holds exactly those beyond Lua's standard
// libraries and the script's functions.
TEST_F(ScriptTest, PreludeSetsExactlyTheListedGlobals)
{
    load_and_build(one_object(service_json("one", output_json("o", "x + 1"))));
    service_cfg *svc = service("obj", "one");
    ASSERT_NE(svc->luast, nullptr);

    // Walks the global table with lua_next, which needs the previous key on top of the stack. The
    // value is therefore popped first, and the type is tested before lua_tostring, because that
    // call would turn a numeric key into a string in place and break the walk.
    auto globals = [](lua_State *L) {
        std::set<std::string> names;
        lua_pushnil(L);
        while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
            lua_pop(L, 1);
            if (lua_type(L, -1) == LUA_TSTRING)
                names.insert(lua_tostring(L, -1));
        }
        return names;
    };
    // A state with just the standard libraries serves as the baseline, so the comparison does not
    // depend on a hand-written list of Lua's own names.
    lua_State *plain = luaL_newstate();
    ASSERT_NE(plain, nullptr);
    luaL_openlibs(plain);
    const std::set<std::string> standard = globals(plain);
    lua_close(plain);

    std::set<std::string> added;
    for (const std::string &name : globals(svc->luast))
        if (!standard.count(name) && name != "lxf_o" && name != "lnx_ALL_UPVALUES")
            added.insert(name);
    lua_settop(svc->luast, 0);
    EXPECT_EQ(added, std::set<std::string>(std::begin(kOmPreludeGlobals), std::end(kOmPreludeGlobals)));
}

TEST_F(ScriptTest, ServicesAndTemplatesNeverShareAState)
{
    // All three services name their output o, so each script defines lxf_o; in a shared state the
    // last one loaded would replace the others. The id s1 appears under both templates to show
    // that equal service ids do not lead to sharing either.
    load_and_build(R"({"objects_cfg":[)"
                   R"({"object_id":"a","services_cfg":[)" +
                   service_json("s1", output_json("o", "x + 1")) + "," + service_json("s2", output_json("o", "x + 2")) +
                   R"(]},{"object_id":"b","services_cfg":[)" + service_json("s1", output_json("o", "x + 3")) + "]}]}");
    lua_State *a1 = service("a", "s1")->luast;
    lua_State *a2 = service("a", "s2")->luast;
    lua_State *b1 = service("b", "s1")->luast;
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(a2, nullptr);
    ASSERT_NE(b1, nullptr);
    EXPECT_NE(a1, a2);
    EXPECT_NE(a1, b1);
    EXPECT_NE(a2, b1);
}

} // namespace
