/* Opens the library named by argv[1] with dlopen and, as argv[2] says, signs
 * once ("sign") and closes it again ("close"), then returns from main.
 * "cyclesN" repeats the whole N times; "busyMS" keeps a thread signing and
 * verifying in a loop and returns from main after MS milliseconds, while
 * that thread is inside a call. "limitKB" limits the address space to KB
 * kilobytes before the library is loaded; "peak" prints the address space
 * the process took at most. With argv[3], a certificate's thumbprint in
 * hex, it signs with that certificate instead of an HMAC password; with
 * argv[4], bytes in hex, it says at the end whether its writable memory
 * still holds those bytes ("key kept") or not ("key gone").
 * With that certificate, "encrypt" encrypts an element of a small document
 * for it, "verify" verifies and "decrypt" decrypts the file named by argv[4];
 * "save" writes what sign or encrypt made to that file instead. Each call
 * prints "NAME CODE TEXT" and then "NAME certs COUNT STATUS".
 * Exit status 0 only when every step worked; the process's end is the test. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "Veldoran11.h"

typedef int32_t (*StartUpFn)(void); /* an HRESULT: 0 is S_OK */
typedef ResultRecord (*OperationFn)(PropRecord);
typedef void (*FreeStringFn)(char *);

static const char *thumbprintHex;

static size_t fromHex(const char *hex, unsigned char *out, size_t room) {
    size_t n = 0;
    while (n < room && hex[2 * n] && hex[2 * n + 1]) {
        char pair[3] = {hex[2 * n], hex[2 * n + 1], 0};
        out[n++] = (unsigned char)strtoul(pair, NULL, 16);
    }
    return n;
}

/* Whether any writable mapping other than `pattern` itself holds its bytes. */
static int memoryHolds(const unsigned char *pattern, size_t n) {
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[512];
    int found = 0;
    if (!maps) return -1;
    while (!found && fgets(line, sizeof line, maps)) {
        unsigned long from, to;
        char perms[5];
        const unsigned char *at, *end;
        if (sscanf(line, "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w') continue;
        if (strstr(line, "[vvar") || strstr(line, "[vsyscall")) continue;
        at = (const unsigned char *)from;
        end = (const unsigned char *)to;
        while (at + n <= end && (at = memmem(at, (size_t)(end - at), pattern, n)) != NULL) {
            if (at != pattern) {
                found = 1;
                break;
            }
            ++at;
        }
    }
    fclose(maps);
    return found;
}

static void signingProp(PropRecord *p) {
    memset(p, 0, sizeof *p);
    p->cFileNames = "XML:<doc><a/><b/></doc>";
    p->xmlNodePaths = "1;X;";
    p->outputType = OT_DETACHED | OT_SHA256;
    if (thumbprintHex) {
        p->outputType |= OT_KEYINFO_CERTIFICATE;
        fromHex(thumbprintHex, p->certInfo[0].certHash, sizeof p->certInfo[0].certHash);
        p->infoCount = 1;
        p->hmacPassword = "";
    } else {
        p->hmacPassword = "secret";
    }
}

/* argv[4] where it names a file: the input of verify and decrypt, or where
 * "save" writes the result. */
static const char *fileName;

static int saveResult(const ResultRecord *r) {
    FILE *out = fopen(fileName, "wb");
    int written;
    if (!out) return 0;
    written = fwrite(r->xml, 1, (size_t)r->xmlLen, out) == (size_t)r->xmlLen;
    return fclose(out) == 0 && written;
}

/* One call of the export `name` ("sign", "encrypt", "verify", "decrypt"). */
static int callOnce(void *library, const char *name, int save) {
    StartUpFn startUp = (StartUpFn)dlsym(library, "DllStartup");
    OperationFn operation = (OperationFn)dlsym(library, name);
    FreeStringFn freeString = (FreeStringFn)dlsym(library, "FreeString");
    PropRecord p;
    ResultRecord r;
    int ok;
    if (!startUp || !operation || !freeString) {
        fprintf(stderr, "missing export\n");
        return 0;
    }
    /* Start-up is idempotent: the load started the library already. When it
     * failed, the call says why. */
    if (startUp() != 0 || startUp() != 0) printf("start-up failed\n");
    signingProp(&p);
    if (strcmp(name, "sign") != 0) {
        /* The certificate's checks run: time, chain, and the signature. */
        p.outputType = 0;
        p.xmlNodePaths = "1;X;";
        p.hmacPassword = NULL;
        if (strcmp(name, "encrypt") != 0) p.cFileNames = (char *)fileName;
        if (strcmp(name, "verify") == 0) {
            memset(p.certInfo, 0, sizeof p.certInfo);
            p.infoCount = 0;
        }
    }
    r = operation(p);
    ok = r.error == 1;
    printf("%s %d %s\n", name, r.error, r.errorMessage);
    printf("%s certs %d %s\n", name, r.infoCount, r.certInfo[0].status);
    if (ok && save && !saveResult(&r)) {
        fprintf(stderr, "cannot write %s\n", fileName);
        ok = 0;
    }
    freeString(r.xml);
    return ok;
}

/* Signs and verifies until the process ends; what a call answers once the
 * library is shutting down does not matter, only that it answers. */
static void *busy(void *library) {
    OperationFn signFn = (OperationFn)dlsym(library, "sign");
    OperationFn verifyFn = (OperationFn)dlsym(library, "verify");
    FreeStringFn freeString = (FreeStringFn)dlsym(library, "FreeString");
    for (;;) {
        PropRecord p;
        ResultRecord r;
        signingProp(&p);
        r = signFn(p);
        if (r.error == 1 && r.xml) {
            static char files[100000];
            ResultRecord v;
            snprintf(files, sizeof files, "XML:%s", r.xml);
            p.cFileNames = files;
            p.outputType = 0;
            v = verifyFn(p);
            freeString(v.xml);
        }
        freeString(r.xml);
    }
    return NULL;
}

static int run(const char *path, const char *steps) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    const char *busyAt = strstr(steps, "busy");
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    if (busyAt) {
        pthread_t worker;
        long ms = atol(busyAt + 4);
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        if (pthread_create(&worker, NULL, busy, library) != 0) return 6;
        nanosleep(&pause, NULL);
        return 0;
    }
    {
        static const char *const operations[] = {"sign", "encrypt", "verify", "decrypt"};
        size_t i;
        for (i = 0; i < sizeof operations / sizeof operations[0]; ++i)
            if (strstr(steps, operations[i]) && !callOnce(library, operations[i], strstr(steps, "save") != NULL))
                return 4;
    }
    if (strstr(steps, "close") && dlclose(library) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        return 5;
    }
    return 0;
}

int main(int argc, char **argv) {
    const char *cycles;
    long n = 1, i;
    int rc = 0;
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: dlopen_helper LIBRARY none|sign|encrypt|verify|decrypt|save|close|sign+close|cyclesN|busyMS|limitKB "
                        "[THUMBPRINT [KEYBYTES|FILE]]\n");
        return 2;
    }
    if (argc >= 4) thumbprintHex = argv[3];
    if (argc == 5 && (strstr(argv[2], "save") || strstr(argv[2], "verify") || strstr(argv[2], "decrypt"))) {
        fileName = argv[4];
        --argc;
    }
    if (strstr(argv[2], "limit")) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = (rlim_t)atol(strstr(argv[2], "limit") + 5) * 1024;
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 7;
    }
    cycles = strstr(argv[2], "cycles");
    if (cycles) n = atol(cycles + 6);
    for (i = 0; i < n && rc == 0; ++i) rc = run(argv[1], argv[2]);
    if (strstr(argv[2], "peak")) {
        FILE *status = fopen("/proc/self/status", "r");
        char line[256];
        while (status && fgets(line, sizeof line, status))
            if (strncmp(line, "VmPeak:", 7) == 0) printf("peak %ld\n", atol(line + 7));
        if (status) fclose(status);
    }
    if (rc == 0 && argc == 5) {
        unsigned char pattern[64];
        size_t bytes = fromHex(argv[4], pattern, sizeof pattern);
        printf("key %s\n", memoryHolds(pattern, bytes) ? "kept" : "gone");
    }
    fflush(stdout);
    return rc;
}
