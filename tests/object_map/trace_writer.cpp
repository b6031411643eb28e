// trace_writer.cpp - a minimal host of the object map library for the trace
// line tests: loads the template file named by its argument, prints "ready"
// and flushes, then runs one command per line of standard input:
//   msg V    one raw-data message for device dev1 (tag a = V) through the
//            library's bus callback
//   say TEXT TEXT and a newline on standard output, as a host's own output
//            (not flushed)
//   fork     forks; the child ends with exit(0), the parent waits for it
//   exit     exit(0)
// After each command but exit it writes "handled" on standard error. At the
// end of its input it returns from main.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "object_map.h"

namespace {

object_map_state state;

void deliver(const char *value)
{
    std::string payload = std::string(R"({"sn":"dev1","sid":"svc","tid":"tpl","ts":1700000000,"tags":{"a":{"val":)") +
                          value + "}}}";
    ipc_message msg{};
    msg.payload = &payload[0];
    msg.payload_len = static_cast<int32_t>(payload.size());
    mqtt_handle_recv_msg(&state, &msg);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OBJECTS_CFG\n", argv[0]);
        return 2;
    }
    state.magic = OBJECT_MAP_MAGIC;
    state.objects.next = state.objects.prev = &state.objects;
    state.board_sn = "gw1";
    if (load_objects_cfg(&state, argv[1]) != 0) {
        fprintf(stderr, "trace_writer: cannot load %s\n", argv[1]);
        return 1;
    }
    build_luaexp(&state);
    printf("ready\n");
    fflush(stdout);

    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        if (strncmp(line, "msg ", 4) == 0) {
            deliver(line + 4);
        } else if (strncmp(line, "say ", 4) == 0) {
            printf("%s\n", line + 4);
        } else if (strcmp(line, "fork") == 0) {
            const pid_t child = fork();
            if (child == 0)
                exit(0);
            if (child > 0)
                waitpid(child, nullptr, 0);
        } else if (strcmp(line, "exit") == 0) {
            exit(0);
        } else {
            fprintf(stderr, "trace_writer: unknown command %s\n", line);
            return 2;
        }
        fputs("handled\n", stderr);
    }
    return 0;
}
