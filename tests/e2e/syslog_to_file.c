/* syslog_to_file.c - preloaded into a program under test: every syslog
 * record it writes is appended, one a line, to the file GW_SYSLOG_FILE
 * names, so that a test can read the lines a program logged (the system's
 * log may not be there, and it mixes programs). Without GW_SYSLOG_FILE the
 * records are dropped. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

static void append(const char *fmt, va_list ap)
{
    const char *path = getenv("GW_SYSLOG_FILE");
    if (!path)
        return;
    char line[4096];
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    if (n < 0)
        return;
    if (n > (int)sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    /* One write per record: records of several threads never interleave. */
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)n) < 0) {
        /* the test then misses the line */
    }
    close(fd);
}

void vsyslog(int priority, const char *fmt, va_list ap)
{
    (void)priority;
    append(fmt, ap);
}

void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap)
{
    (void)flag;
    vsyslog(priority, fmt, ap);
}

void __syslog_chk(int priority, int flag, const char *fmt, ...)
{
    va_list ap;
    (void)flag;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}
