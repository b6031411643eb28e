/* fake_resolver.c - preloaded into a program under test: getaddrinfo()
 * answers EAI_NONAME for the host names listed, blank-separated, in
 * GW_FAKE_UNRESOLVABLE, so that a test can give the program a host name
 * that does not resolve without any lookup leaving the machine. Every other
 * name (the tests use numeric addresses) goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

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
    if (node && listed(node))
        return EAI_NONAME;
    getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return real ? real(node, service, hints, res) : EAI_FAIL;
}
