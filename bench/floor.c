/* The floor for the benchmark: the probe's three queries and conversions
 * with nothing around them, written with printf. */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

/* Resolves one host and service three times, once for each entry of families, and prints the
   addresses of each answer or the resolver's error text. families and labels are read with the
   same index, so their order must agree. A failed query does not end the loop, and the exit status
   is 0 either way. */
int main(int argc, char **argv)
{
    const char *host = argc > 1 ? argv[1] : "pool.ntp.org.";
    const char *service = argc > 2 ? argv[2] : "ntp";
    static const int families[] = {AF_UNSPEC, AF_INET, AF_INET6};
    static const char *const labels[] = {"AF_UNSPEC", "AF_INET", "AF_INET6"};

    printf("Using hostname %s service %s\n", host, service);
    for (int i = 0; i < 3; i++) {
        struct addrinfo hints, *answer, *entry;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = families[i];
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        printf("%s:\n", labels[i]);
        int result = getaddrinfo(host, service, &hints, &answer);
        if (result != 0) {
            printf("getaddrinfo error: %s\n", gai_strerror(result));
            /* After a failure answer holds no list, so both the walk and freeaddrinfo are skipped. */
            continue;
        }
        for (entry = answer; entry != NULL; entry = entry->ai_next) {
            char text[86];
            /* inet_ntop wants the bare address, which lies at a different offset in each family's
               sockaddr. */
            const void *addr = entry->ai_family == AF_INET
                                   ? (const void *)&((struct sockaddr_in *)entry->ai_addr)->sin_addr
                                   : (const void *)&((struct sockaddr_in6 *)entry->ai_addr)->sin6_addr;
            if (inet_ntop(entry->ai_family, addr, text, sizeof text) != NULL)
                printf("\t%s\n", text);
        }
        freeaddrinfo(answer);
    }
    return 0;
}
