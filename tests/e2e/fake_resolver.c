/* fake_resolver.c - preloaded into a program under test: getaddrinfo()
 * answers EAI_NONAME for the host names listed, blank-separated, in
 * GW_FAKE_UNRESOLVABLE, so that a test can give the program a host name
 * that does not resolve without any lookup leaving the machine. Every other
 * name (the tests use numeric addresses) goes to the C library. Each name
 * answered so is appended, one a line, to the file GW_FAKE_RESOLVER_LOG
 * names (when set), so that the test can tell the fake did answer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

static int listed(const char *node)
{
    const char *list = getenv("GW_FAKE_UNRESOLVABLE");
    const size_t n = strlen(node);
    while (list && *list) {
        const size_t len = strcspn(list, " ");
        if (len == n && strncmp(list, node, n) == 0)
            return 1;
        list += len;
        list += strspn(list, " ");
    }
    return 0;
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    if (node && listed(node)) {
        const char *log = getenv("GW_FAKE_RESOLVER_LOG");
        const int fd = log ? open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
        if (fd >= 0) {
            if (write(fd, node, strlen(node)) < 0 || write(fd, "\n", 1) < 0) {
                /* the test then finds the name missing */
            }
            close(fd);
        }
        return EAI_NONAME;
    }
    getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return real ? real(node, service, hints, res) : EAI_FAIL;
}
