/* Stand-in engine plug-in for the program's tests.  Every entry call is
 * logged with its arguments on stderr as one "plugin: ..." line.  Variants
 * (compile definitions): NO_INIT, INIT_FAILS (7), SERVER_NULL,
 * USER_OPS_UNSUPPORTED (5), NO_CLEANUP. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "http.h"
#include "nn_plugin.h"

/* Marks the entry points with default visibility so the loader can find them by name even when the
   library is built with hidden visibility as the default. */
#define EXPORT __attribute__((visibility("default")))

/* The plug-in's own layout for the handle the program only holds by pointer: compute keeps the
   value given to nn_server_init, and unix_datagrams counts calls to nn_server_unix_handler. */
struct nn_server {
    int compute;
    int unix_datagrams;
};

/* Bitwise CRC-32, least significant bit first, starting from all ones and inverting at the end;
   zero bytes give 00000000, which is why bodiless requests print "body 0 00000000". */
static uint32_t crc32_of(const unsigned char* p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        /* 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the constant
           is XORed in only for odd values without a branch; the result must stay equal to the HTTP
           tests' crc_hex. */
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

/* Declared ahead of nn_plugin_init so it can store their addresses, and marked EXPORT so each one
   is also a visible symbol. */
EXPORT void nn_plugin_cleanup(nn_plugin* plugin);
EXPORT int nn_server_options(nn_server* server, const nn_plugin_options* options);
EXPORT nn_server* nn_server_init(int compute, size_t mempool_size, void* mempool, size_t cache_size,
                                 void* cache, size_t max_model_size, void* model_buffer);
EXPORT void nn_server_release(nn_server* server);
EXPORT int nn_server_model_load(nn_server* server, const char* path, int map);
EXPORT void nn_server_model_unload(nn_server* server);
EXPORT int nn_server_http_handler(int socket, char* method, char* path, http_header* headers,
                                  size_t header_count, char* body, size_t body_len, void* user);
EXPORT int nn_server_model_benchmark(nn_server* server, int iterations, int pause_ms, int layer,
                                     uint8_t verbose, uint8_t io_time, uint8_t all_layers,
                                     const char* output_name, const char* export_path);
EXPORT uint8_t nn_server_model_validated(nn_server* server);
EXPORT int nn_server_user_ops(nn_server* server, const char* spec);
EXPORT void nn_server_unix_handler(nn_server* server, int socket);

#ifndef NO_INIT
/* The loader calls this with a table it has prepared, and the log shows which fields arrive
   filled: the tests expect library and nn_plugin_init set, server and reserved null. It fills
   name, version and every entry pointer, and its return value is the load status. Builds with
   NO_INIT lack the symbol, which the program reports as "invalid engine". */
EXPORT int nn_plugin_init(nn_plugin* plugin)
{
    fprintf(stderr, "plugin: nn_plugin_init server=%p library=%s reserved=%p init=%s\n",
            (void*)plugin->server, plugin->library ? "set" : "null", plugin->reserved,
            plugin->nn_plugin_init ? "set" : "null");
    plugin->name = "TestEngine";
    plugin->version = "9.8.7";
#ifndef NO_CLEANUP
    /* Under NO_CLEANUP the field keeps whatever the loader put there. */
    plugin->nn_plugin_cleanup = nn_plugin_cleanup;
#endif
    plugin->nn_server_options = nn_server_options;
    plugin->nn_server_init = nn_server_init;
    plugin->nn_server_release = nn_server_release;
    plugin->nn_server_model_load = nn_server_model_load;
    plugin->nn_server_model_unload = nn_server_model_unload;
    plugin->nn_server_http_handler = nn_server_http_handler;
    plugin->nn_server_model_benchmark = nn_server_model_benchmark;
    plugin->nn_server_model_validated = nn_server_model_validated;
    plugin->nn_server_user_ops = nn_server_user_ops;
    plugin->nn_server_unix_handler = nn_server_unix_handler;
#ifdef INIT_FAILS
    /* A non-zero status fails the load even though the table is complete; the start-up rows expect
       "type mismatch" for it. */
    return 7;
#else
    return 0;
#endif
}
#endif

void nn_plugin_cleanup(nn_plugin* plugin)
{
    fprintf(stderr, "plugin: nn_plugin_cleanup\n");
    /* Release goes through nn_server_release, so an unload logs the cleanup line and then the
       release line, the pair the tests expect at the end of stderr. */
    nn_server_release(plugin->server);
}

int nn_server_options(nn_server* server, const nn_plugin_options* o)
{
    fprintf(stderr, "plugin: nn_server_options server=%s threads=%d compute=%d opt_level=%d\n",
            server ? "set" : "null", o->threads, o->compute, o->opt_level);
    return 9; /* not looked at */
}

nn_server* nn_server_init(int compute, size_t mempool_size, void* mempool, size_t cache_size,
                          void* cache, size_t max_model_size, void* model_buffer)
{
    /* The sizes are cast to ssize_t to match %zd. The tests compare the decimal text, e.g. the
       defaults 50331648 (48 MiB), 16777216 (16 MiB) and 536870912 (512 MiB). */
    fprintf(stderr,
            "plugin: nn_server_init compute=%d mempool=%zd pool=%p cache=%zd cache_mem=%p "
            "max_model=%zd model=%p\n",
            compute, (ssize_t)mempool_size, mempool, (ssize_t)cache_size, cache,
            (ssize_t)max_model_size, model_buffer);
#ifdef SERVER_NULL
    /* A null server makes the program stop with "failed to create brindlecast server". */
    return NULL;
#else
    /* calloc starts unix_datagrams at zero; if the allocation fails, NULL is returned just as
       under SERVER_NULL. */
    nn_server* s = calloc(1, sizeof *s);
    if (s)
        s->compute = compute;
    return s;
#endif
}

void nn_server_release(nn_server* server)
{
    fprintf(stderr, "plugin: nn_server_release\n");
    free(server);
}

int nn_server_model_load(nn_server* server, const char* path, int map)
{
    (void)server;
    fprintf(stderr, "plugin: nn_server_model_load path=%s map=%d\n", path, map);
    /* The status is picked from substrings of the path in this order, so a path holding both
       "enoent" and "invalid" gets 18. Only this case sets errno, which the program turns into "No
       such file or directory". */
    if (strstr(path, "enoent")) {
        errno = ENOENT;
        return 18;
    }
    /* The program prints status 20 as "invalid model"; 99 has no text and comes out as "unknown
       error 99". */
    if (strstr(path, "invalid"))
        return 20;
    if (strstr(path, "status99"))
        return 99;
    return 0;
}

void nn_server_model_unload(nn_server* server)
{
    (void)server;
    fprintf(stderr, "plugin: nn_server_model_unload\n");
}

/* Answers 200 text/plain describing the request:
 * "<method> <path>\n<name>:<name length>:<value length>\n...body <length> <crc32 hex>\n" */
int nn_server_http_handler(int socket, char* method, char* path, http_header* headers,
                           size_t header_count, char* body, size_t body_len, void* user)
{
    char text[4096];
    /* The reply body starts with the method and path, e.g. "GET /a?x=1\n". */
    int used = snprintf(text, sizeof text, "%s %s\n", method, path);
    /* snprintf returns the length it wanted, so used can pass sizeof text. Writing stops as soon
       as it does, because sizeof text - used would then wrap to a huge size. Each header adds its
       name, name length and value length, e.g. "Host: h" gives "Host:4:1". */
    for (size_t i = 0; i < header_count && used < (int)sizeof text; ++i) {
        /* names may be NULL (continuations): compare lengths first */
        used += snprintf(text + used, sizeof text - (size_t)used, "%.*s:%zu:%zu\n",
                         (int)headers[i].name_len, headers[i].name ? headers[i].name : "",
                         headers[i].name_len, headers[i].value_len);
    }
    /* A null body gives a checksum of 0, the same as the CRC of zero bytes. */
    if (used < (int)sizeof text)
        used += snprintf(text + used, sizeof text - (size_t)used, "body %zu %08x\n", body_len,
                         body ? crc32_of((const unsigned char*)body, body_len) : 0u);
    /* Clamps the length to the 4095 characters snprintf actually stored, so the reply never counts
       bytes that were cut off. */
    if (used >= (int)sizeof text)
        used = (int)sizeof text - 1;
    fprintf(stderr, "plugin: nn_server_http_handler %s %s headers=%zu body=%zu user=%s\n", method,
            path, header_count, body_len, user ? "set" : "null");
    /* /sized/<n> answers n bytes, for replies of a chosen size */
    if (strncmp(path, "/sized/", 7) == 0) {
        /* strtoul yields 0 for a missing or non-numeric count, and the cap is 64 MiB (67108864
           bytes). */
        size_t n = (size_t)strtoul(path + 7, NULL, 10);
        if (n > (64u << 20))
            n = 64u << 20;
        /* One byte is allocated for n == 0 because malloc(0) may return NULL, which would be taken
           for a failure; the reply itself still carries Content-Length 0. */
        char* reply = malloc(n ? n : 1);
        if (!reply)
            return -1;
        memset(reply, 'r', n);
        int r = http_respond(socket, 200, "application/octet-stream", n, reply, 0, (const char*)NULL);
        free(reply);
        return r;
    }
    if (strcmp(path, "/close") == 0) /* the reply ends the connection itself */
        return http_respond(socket, 200, "text/plain", (size_t)used, text, HTTP_CLOSE, (const char*)NULL);
    if (strcmp(path, "/fail") == 0) {
        errno = ENOBUFS; /* a handler failure: ends the connection, never grows the buffer */
        return -1;
    }
    /* Every other path gets the description built above as a 200 text reply on the kept
       connection. */
    return http_respond(socket, 200, "text/plain", (size_t)used, text, 0, (const char*)NULL);
}

int nn_server_model_benchmark(nn_server* server, int iterations, int pause_ms, int layer,
                              uint8_t verbose, uint8_t io_time, uint8_t all_layers,
                              const char* output_name, const char* export_path)
{
    fprintf(stderr,
            "plugin: nn_server_model_benchmark server=%s iterations=%d pause=%d layer=%d verbose=%u "
            "io_time=%u all_layers=%u output=%s export=%s\n",
            server ? "set" : "null", iterations, pause_ms, layer, verbose, io_time, all_layers,
            output_name ? output_name : "(null)", export_path ? export_path : "(null)");
    return iterations == 13 ? 3 : 0; /* 13 iterations fail: out of memory */
}

uint8_t nn_server_model_validated(nn_server* server)
{
    (void)server;
    /* Always reports the model as not validated. */
    return 0;
}

int nn_server_user_ops(nn_server* server, const char* spec)
{
    (void)server;
    fprintf(stderr, "plugin: nn_server_user_ops spec=%s\n", spec);
#ifdef USER_OPS_UNSUPPORTED
    return 5;
#else
    /* In a normal build only the exact spec "bad:op" fails, with 6; the program reports both 5 and
       6 as "User ops failing or unsupported". */
    return strcmp(spec, "bad:op") == 0 ? 6 : 0;
#endif
}

/* Reads one datagram and sends it back to a sender that has an address;
 * "close" closes the socket behind the program's back. */
void nn_server_unix_handler(nn_server* server, int socket)
{
    /* One byte stays free for the terminator, so at most 255 bytes of a datagram are read. */
    char buf[256];
    struct sockaddr_un from;
    socklen_t from_len = sizeof from;
    /* MSG_DONTWAIT keeps a call with no queued datagram from blocking the program. from_len starts
       at the buffer's capacity and comes back as the sender's address length. */
    ssize_t n = recvfrom(socket, buf, sizeof buf - 1, MSG_DONTWAIT, (struct sockaddr*)&from,
                         &from_len);
    /* A failed read (n == -1) or an empty datagram leaves an empty string. */
    buf[n > 0 ? n : 0] = '\0';
    /* Counts every call, including those whose read failed. */
    server->unix_datagrams++;
    fprintf(stderr, "plugin: nn_server_unix_handler datagram=%s\n", buf);
    if (strcmp(buf, "close") == 0) {
        /* After this the program is left with a closed descriptor; the test expects a log line
           mentioning "UNIX socket" and HTTP still being served. */
        close(socket);
        return;
    }
    /* An unbound sender's address holds only the family field, so only senders with a pathname or
       abstract name get an echo; send_datagram uses unbound sockets and gets none. */
    if (n > 0 && from_len > sizeof from.sun_family)
        sendto(socket, buf, (size_t)n, MSG_DONTWAIT, (struct sockaddr*)&from, from_len);
}
