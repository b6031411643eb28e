// test_lua_engine_eval.cpp - binding raw values to the shared variables and
// evaluating expressions into output values.
#include "fixtures/lua_engine_support.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

namespace {

// Takes small JSON templates through the expression engine and checks what comes out. A test
// builds a service, makes an instance of it, fills the raw cells, lets bind put them into the
// variables of the Lua state, then lets exec run one output's function and store the result in its
// output_item. Instances of a service share its state, so bind must run before exec when an
// expression reads a variable, and the tests expect an empty stack after each call. Captured log
// records are picked out by the kLine numbers, so where the capture is cleared decides which steps
// a count covers.
constexpr int kLineNoDataItem = 330;
constexpr int kLineInvalidRawType = 354;
constexpr int kLineNoLuaState = 390;
constexpr int kLineNoExpression = 398;
constexpr int kLineNoExpressionFunction = 412;
constexpr int kLineInvokeFailed = 421;
constexpr int kLineStringResult = 452;
constexpr int kLineInvalidReturnType = 462;

// An expression that hands back what v was bound to, or the text "nil".
const char kProbe[] = "return v == nil and 'nil' or v";

using EvalTest = LuaEngineTest;

// The cases share one Lua state, so their order matters: the no cell case comes right after the
// one that bound "hello", and it yields the text nil only if bind resets the variable instead of
// skipping it.
TEST_F(EvalTest, BindingFollowsTheRawCell)
{
    load_and_build(one_object(service_json("probe", output_json("p", kProbe))));
    service_cfg *svc = service("obj", "probe");
    ASSERT_NE(svc->luast, nullptr);

    struct Case {
        const char *what;
        std::function<void(data_item *)> fill;  // null: the device has no cell for v
        // Type expected in the output, not the type of the raw cell: the integer cell passes
        // through a Lua number and comes out as OM_TYPE_DOUBLE, and an unbound v comes out as the
        // string "nil".
        int type;
        // Expected result of the boolean and double cases; string cases leave it at 0 and are
        // compared through text.
        double number;
        const char *text;
        const char *type_error;  // text of the line 354 message, if any
    } cases[] = {
        {"fresh true", [](data_item *c) { c->type = OM_TYPE_BOOLEAN; c->v.b = 1; }, OM_TYPE_BOOLEAN, 1, nullptr, nullptr},
        {"fresh false", [](data_item *c) { c->type = OM_TYPE_BOOLEAN; c->v.b = 0; }, OM_TYPE_BOOLEAN, 0, nullptr, nullptr},
        {"fresh double", [](data_item *c) { c->type = OM_TYPE_DOUBLE; c->v.d = 2.5; }, OM_TYPE_DOUBLE, 2.5, nullptr, nullptr},
        {"fresh int", [](data_item *c) { c->type = OM_TYPE_INT; c->v.i = INT64_C(1) << 53; }, OM_TYPE_DOUBLE,
         9007199254740992.0, nullptr, nullptr},
        {"fresh string", [](data_item *c) { c->type = OM_TYPE_STRING; c->v.s = strdup("hello"); }, OM_TYPE_STRING, 0,
         "hello", nullptr},
        {"no cell", nullptr, OM_TYPE_STRING, 0, "nil", nullptr},
        {"not fresh", [](data_item *c) { c->type = OM_TYPE_DOUBLE; c->v.d = 5; c->fresh = 0; }, OM_TYPE_STRING, 0, "nil",
         nullptr},
        {"json null", [](data_item *c) { c->type = OM_TYPE_NULL; }, OM_TYPE_STRING, 0, "nil",
         "Error, invalid type for 'v': 0"},
        {"json object", [](data_item *c) { c->type = OM_TYPE_OBJECT; }, OM_TYPE_STRING, 0, "nil",
         "Error, invalid type for 'v': 0x4"},
        {"json array", [](data_item *c) { c->type = OM_TYPE_ARRAY; }, OM_TYPE_STRING, 0, "nil",
         "Error, invalid type for 'v': 0x5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        syslog_capture::clear();
        // With a new instance for each case, a cell filled earlier cannot be found again; what
        // does carry over is the variable in the shared state.
        service_cfg *inst = make_instance(svc);
        if (c.fill) {
            data_item *cell = raw(inst, "v");
            // Set before fill runs so that a case can override it, as the not fresh one does to
            // show that its stored 5 is ignored.
            cell->fresh = 1;
            c.fill(cell);
        }
        bind(inst);
        EXPECT_EQ(stack_top(inst), 0);
        output_item *p = output(inst, "p");
        ASSERT_EQ(exec(inst, p), 0);
        // Must stop the test on a mismatch, because the member read below is chosen by the
        // expected type and means nothing if another type was stored.
        ASSERT_EQ(p->value.type, c.type);
        if (c.type == OM_TYPE_STRING)
            EXPECT_STREQ(p->value.v.s, c.text);
        else if (c.type == OM_TYPE_BOOLEAN)
            EXPECT_EQ(p->value.v.b, c.number);
        else
            EXPECT_EQ(p->value.v.d, c.number);

        // Several cells end up as nil but differ in the log: type null, object or array gives one
        // record here, a cell that is merely not fresh gives none, and an absent cell is reported
        // under the other number.
        auto type_errors = logged(kLineInvalidRawType);
        if (c.type_error) {
            ASSERT_EQ(type_errors.size(), 1u);
            EXPECT_EQ(type_errors[0].text, c.type_error);
        } else {
            EXPECT_TRUE(type_errors.empty());
        }
        auto missing = logged(kLineNoDataItem);
        if (!c.fill) {
            ASSERT_EQ(missing.size(), 1u);
            EXPECT_EQ(missing[0].text, "Error, sign_mark not found in data item hashmap: v");
        } else {
            EXPECT_TRUE(missing.empty());
        }
    }
}

// One service with one output per row; rows whose result has no usable type
// start from a known value that must survive.
TEST_F(EvalTest, ResultBecomesTheOutputValue)
{
    // Selects both the expected output type and the Row field to compare: d for kDouble, s for
    // kString, i for kInt and also for kBool.
    enum Kind { kDouble, kInt, kString, kBool, kUnchanged };
    // The data type only steers numeric results. An integer type cuts toward zero, so '-3.7' gives
    // -3, and clamps to the 64-bit range even for int32, so -2^70 gives INT64_MIN. Numeric strings
    // are converted, 'abc' stays a string, a comparison stays boolean even as float, and 7
    // declared as bool is stored as the integer 7.
    struct Row {
        const char *desc;
        const char *data_type;
        Kind kind;
        double d;
        int64_t i;
        const char *s;
    } rows[] = {
        {"1 + 1.5", "float", kDouble, 2.5, 0, nullptr},
        {"1 + 1.5", "int32", kInt, 0, 2, nullptr},
        {"'12.5'", "int32", kInt, 0, 12, nullptr},
        {"'-3.7'", "int16", kInt, 0, -3, nullptr},
        {"'-3.7'", "double", kDouble, -3.7, 0, nullptr},
        {"'abc'", "int32", kString, 0, 0, "abc"},
        {"1 < 2", "float", kBool, 0, 1, nullptr},
        {"1 > 2", "bool", kBool, 0, 0, nullptr},
        {"7", "bool", kInt, 0, 7, nullptr},
        {"2^70", "int64", kInt, 0, INT64_MAX, nullptr},
        {"-2^70", "int32", kInt, 0, INT64_MIN, nullptr},
        {"1/0", "uint64", kInt, 0, INT64_MAX, nullptr},
        {"0/0", "float", kUnchanged, 0, 0, nullptr},
        {"0/0", "int32", kUnchanged, 0, 0, nullptr},
        {"return nil", "float", kUnchanged, 0, 0, nullptr},
        {"{}", "int32", kUnchanged, 0, 0, nullptr},
    };
    const int count = sizeof rows / sizeof rows[0];
    std::string outputs;
    // Row r becomes output "r" plus its index, for example r3, whose function is lxf_r3; the loop
    // below relies on that numbering for the log text.
    for (int r = 0; r < count; ++r)
        outputs += (r ? "," : "") + output_json("r" + std::to_string(r), rows[r].desc, rows[r].data_type);
    load_and_build(one_object(service_json("results", outputs)));
    service_cfg *inst = make_instance(service("obj", "results"));
    ASSERT_NE(inst->luast, nullptr);

    for (int r = 0; r < count; ++r) {
        const Row &row = rows[r];
        SCOPED_TRACE(std::string(row.desc) + " as " + row.data_type);
        // Indexing by r needs the instance to hold its outputs in the order they have in the JSON.
        output_item *item = &inst->outputs[r];
        // 99 is a marker that no row produces: it stays in value when nothing is stored and moves
        // to prev_value when something is.
        item->value.type = OM_TYPE_INT;
        item->value.v.i = 99;
        syslog_capture::clear();
        ASSERT_EQ(exec(inst, item), 0);
        EXPECT_EQ(stack_top(inst), 0);
        auto invalid = logged(kLineInvalidReturnType);
        // A result of NaN, nil or a table still makes exec return 0; the rejection shows only in
        // the log and in updated staying 0. Since prev_value is still null, the old value was not
        // shifted either.
        if (row.kind == kUnchanged) {
            EXPECT_EQ(item->updated, 0);
            EXPECT_EQ(item->value.type, OM_TYPE_INT);
            EXPECT_EQ(item->value.v.i, 99);
            EXPECT_EQ(item->prev_value.type, OM_TYPE_NULL);
            ASSERT_EQ(invalid.size(), 1u);
            EXPECT_EQ(invalid[0].text, "Error, invalid return type for 'lxf_r" + std::to_string(r) + "'");
            continue;
        }
        EXPECT_TRUE(invalid.empty());
        EXPECT_EQ(item->updated, 1);
        EXPECT_EQ(item->prev_value.type, OM_TYPE_INT);
        EXPECT_EQ(item->prev_value.v.i, 99);
        switch (row.kind) {
        case kDouble:
            ASSERT_EQ(item->value.type, OM_TYPE_DOUBLE);
            EXPECT_DOUBLE_EQ(item->value.v.d, row.d);
            break;
        case kInt:
            ASSERT_EQ(item->value.type, OM_TYPE_INT);
            EXPECT_EQ(item->value.v.i, row.i);
            break;
        case kBool:
            ASSERT_EQ(item->value.type, OM_TYPE_BOOLEAN);
            EXPECT_EQ(item->value.v.b, row.i);
            break;
        case kString: {
            ASSERT_EQ(item->value.type, OM_TYPE_STRING);
            EXPECT_STREQ(item->value.v.s, row.s);
            // A string that is no number is stored as it is, with one info record as a trace of
            // it; the expected text ends in a blank.
            auto info = logged(kLineStringResult);
            ASSERT_EQ(info.size(), 1u);
            EXPECT_EQ(info[0].priority, LOG_USER | LOG_INFO);
            EXPECT_EQ(info[0].text, "upvalue-cal identifier r" + std::to_string(r) + " val abc ");
            break;
        }
        case kUnchanged:
            break;
        }
    }
}

TEST_F(EvalTest, EvaluationTraceOnStandardOutput)
{
    // With x = 5 the result is 2.5, printed with six decimals. The capture covers exec alone, so
    // output from building and binding is not part of the expected text.
    load_and_build(one_object(service_json("trace", output_json("half", "x / 2"))));
    service_cfg *inst = make_instance(service("obj", "trace"));
    set_number(inst, "x", 5);
    bind(inst);
    std::string out;
    ASSERT_EQ(exec(inst, output(inst, "half"), &out), 0);
    EXPECT_EQ(out, "do exp for data :half\ngoing to run func:lxf_half\nreturn a number:2.500000\n");
}

// Failed calls leave the item as it was and return the Lua status.
TEST_F(EvalTest, RunTimeErrorsLeaveTheItemUnchanged)
{
    // Three ways to fail in a call: arithmetic on nil, a library function refusing nil, and a loop
    // without end that only the instruction limit can stop. The fourth output is a sound one for
    // the check after the loop.
    load_and_build(one_object(service_json(
        "fail", output_json("inc", "v + 1") + "," + output_json("floor", "math.floor(v)") + "," +
                    output_json("spin", "while true do end return 1") + "," + output_json("ok", "2 * 21", "int32"))));
    service_cfg *inst = make_instance(service("obj", "fail"));
    ASSERT_NE(inst->luast, nullptr);
    data_item *v = raw(inst, "v");  // the tag is known but not in this message
    // The cell holds 3 but is not marked fresh, so v is bound to nil. If the 3 were used, inc
    // would give 4 and floor 3 instead of an error.
    v->type = OM_TYPE_DOUBLE;
    v->v.d = 3;
    bind(inst);

    for (const char *id : {"inc", "floor", "spin"}) {
        SCOPED_TRACE(id);
        syslog_capture::clear();
        output_item *item = output(inst, id);
        // The limit counts instructions, not time, so this generous bound checks that it is
        // reached within a usable delay on the spin output.
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(exec(inst, item), LUA_ERRRUN);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(item->updated, 0);
        EXPECT_EQ(item->value.type, OM_TYPE_NULL);
        EXPECT_EQ(stack_top(inst), 0);
        auto recs = logged(kLineInvokeFailed);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].text, std::string("Error, failed to invoke function 'lxf_") + id + "'");
    }
    // The instruction limit is lifted after each call.
    output_item *ok = output(inst, "ok");
    EXPECT_EQ(exec(inst, ok), 0);
    EXPECT_EQ(ok->value.v.i, 42);
}

// "lxf_" and the id are cut at 127 characters.
TEST_F(EvalTest, FunctionNameIsCutAt127Characters)
{
    // The prefix takes 4 characters, so an id of 123 gives a name of exactly 127 and one of 124
    // gives 128, the first length that loses a character.
    std::string fits(123, 'f');
    std::string cut(124, 'c');
    load_and_build(one_object(service_json("ids", output_json(fits, "1", "int32") + "," + output_json(cut, "2", "int32"))));
    service_cfg *inst = make_instance(service("obj", "ids"));
    ASSERT_NE(inst->luast, nullptr);

    EXPECT_EQ(exec(inst, output(inst, fits.c_str())), 0);
    EXPECT_EQ(output(inst, fits.c_str())->value.v.i, 1);
    EXPECT_TRUE(logged(kLineNoExpressionFunction).empty());

    // The script loads with both functions, but the lookup asks for a name one character short of
    // the defined one. That is a failed lookup, answered with -1, and not a Lua error status.
    output_item *item = output(inst, cut.c_str());
    EXPECT_EQ(exec(inst, item), -1);
    EXPECT_EQ(item->updated, 0);
    EXPECT_EQ(stack_top(inst), 0);
    auto recs = logged(kLineNoExpressionFunction);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "Error, failed to find function 'lxf_" + cut.substr(0, 123) + "'");
}

TEST_F(EvalTest, ItemsThatCannotBeEvaluated)
{
    load_and_build(one_object(service_json("misc", output_json("e", "x + 1"))));
    service_cfg *inst = make_instance(service("obj", "misc"));
    output_item *item = output(inst, "e");

    char empty[] = "";
    // The item's own text is kept and put back right after the call, so that the item does not go
    // on pointing at a local array.
    char *desc = item->desc;
    item->desc = empty;
    EXPECT_EQ(exec(inst, item), -1);
    item->desc = desc;
    auto recs = logged(kLineNoExpression);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "Error, cannot generate core: e");

    lua_State *L = inst->luast;
    // Without a state exec logs and returns 0, unlike the -1 for an empty expression, so a caller
    // cannot tell this case by the return value and has to look at updated. The pointer is
    // restored because the service still needs its state.
    inst->luast = nullptr;
    std::string out;
    EXPECT_EQ(exec(inst, item, &out), 0);
    inst->luast = L;
    EXPECT_EQ(out, "do exp for data :e\nluast is null\n");
    EXPECT_EQ(logged(kLineNoLuaState).size(), 1u);
    EXPECT_EQ(item->updated, 0);
}

// Each store keeps two cells; the string of the cell that falls out is
// released (a sanitizer build reports it otherwise).
TEST_F(EvalTest, StoreShiftsValueIntoPrevValue)
{
    load_and_build(one_object(service_json("shift", output_json("p", kProbe, "string"))));
    service_cfg *inst = make_instance(service("obj", "shift"));
    output_item *item = output(inst, "p");

    // After the second round the item holds "second" and "first"; the third store pushes "first"
    // out, which is the string that has to be released.
    for (const char *text : {"first", "second", "third"}) {
        set_string(inst, "v", text);
        bind(inst);
        ASSERT_EQ(exec(inst, item), 0);
    }
    ASSERT_EQ(item->value.type, OM_TYPE_STRING);
    ASSERT_EQ(item->prev_value.type, OM_TYPE_STRING);
    EXPECT_STREQ(item->value.v.s, "third");
    EXPECT_STREQ(item->prev_value.v.s, "second");
    // Different addresses show that the output owns its own copy, so the raw cell can be refilled
    // without changing the stored result.
    EXPECT_NE(item->value.v.s, raw(inst, "v")->v.s);

    // A numeric result for an output declared as string is stored as the integer 5, and the shift
    // works across types: "third" moves to prev_value while "second" drops out.
    set_number(inst, "v", 5);
    bind(inst);
    ASSERT_EQ(exec(inst, item), 0);
    EXPECT_EQ(item->value.type, OM_TYPE_INT);
    EXPECT_EQ(item->value.v.i, 5);
    EXPECT_STREQ(item->prev_value.v.s, "third");
}

// All devices of a template share one state, yet a device whose instance has
// no cell for a variable sees nil there, not the other device's value.
TEST_F(EvalTest, DevicesShareTheStateButNotValues)
{
    load_and_build(one_object(service_json("pair", output_json("sum", "x + (y or 100)"))));
    service_cfg *tmpl = service("obj", "pair");
    service_cfg *a = make_instance(tmpl);
    service_cfg *b = make_instance(tmpl);
    ASSERT_EQ(a->luast, b->luast);
    ASSERT_EQ(a->upvalue_index, b->upvalue_index);

    set_number(a, "x", 1);
    set_number(a, "y", 10);
    bind(a);
    ASSERT_EQ(exec(a, output(a, "sum")), 0);

    // y is left out on purpose. b must compute 2 + 100 = 102; if the 10 bound for a were still in
    // the state, the sum would be 12.
    set_number(b, "x", 2);
    syslog_capture::clear();
    bind(b);
    ASSERT_EQ(exec(b, output(b, "sum")), 0);

    // Read after b has run, so this also shows that results live in the instance and that b's
    // evaluation did not touch a's 11.
    EXPECT_EQ(output(a, "sum")->value.v.d, 11);
    EXPECT_EQ(output(b, "sum")->value.v.d, 102);
    EXPECT_EQ(output(b, "sum")->prev_value.type, OM_TYPE_NULL);
    auto recs = logged(kLineNoDataItem);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "Error, sign_mark not found in data item hashmap: y");
}

} // namespace
