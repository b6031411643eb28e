// loopback.h - free TCP ports on 127.0.0.1 and the wait for a listener on
// one, for the brokers that tests and benchmarks start.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline sockaddr_in loopback_address(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Picks a TCP port on 127.0.0.1 that is free right now.
inline int free_loopback_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Waits until a TCP connect to 127.0.0.1:port succeeds (50 x 100 ms).
inline bool wait_port_open(int port)
{
    for (int i = 0; i < 50; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback_address(port);
        const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return true;
        usleep(100 * 1000);
    }
    return false;
}
