// fuzz_library_fixture.h - the library state the bus-callback fuzzers run
// against: a template (and bindings) loaded from text, scripts built, this
// gateway's serial, and a session of the fuzzer's own for the publications.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "object_map.h"

namespace fuzz {

ipc_session *const kFakeSession = reinterpret_cast<ipc_session *>(0x1000);

// Loads `templates` (which must hold `objects` object templates) and, when
// given, `bindings` into gvar; aborts when the fixture does not load. Also
// silences standard output, as every fuzzer's set-up does.
inline void load_library(const char *templates, int32_t objects, const char *bindings = nullptr)
{
    silence_stdout();
    static const char kBoardSn[] = "GW0001";
    const std::string &dir = scratch_dir();
    write_file(dir + "/objects_cfg.json", templates);
    if (bindings)
        write_file(dir + "/devices_cfg.json", bindings);

    gvar.magic = OBJECT_MAP_MAGIC;
    gvar.objects.next = gvar.objects.prev = &gvar.objects;
    if (load_objects_cfg(&gvar, (dir + "/objects_cfg.json").c_str()) != 0 || gvar.object_count != objects)
        fail("init", "fixture template did not load");
    if (bindings && load_nodes_items(&gvar, (dir + "/devices_cfg.json").c_str()) != 0)
        fail("init", "fixture bindings did not load");
    build_luaexp(&gvar);
    gvar.board_sn = kBoardSn;
    gvar.ipc = kFakeSession;
}

} // namespace fuzz
