// The system's declarations of sockets and their addresses (sockaddr_in,
// sockaddr_in6, sockaddr_un, sockaddr_storage, socklen_t, htons, inet_ntop):
// POSIX's headers, or Winsock's.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: it must come before what it includes.
#include <afunix.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif
