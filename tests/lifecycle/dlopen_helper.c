/* Opens the library named by argv[1] with dlopen and, as argv[2] says, signs
 * once ("sign") and closes it again ("close"), then returns from main.
 * Exit status 0 only when every step worked; the process's end is the test. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "Veldoran11.h"

typedef int32_t (*StartUpFn)(void); /* an HRESULT: 0 is S_OK */
typedef ResultRecord (*SignFn)(PropRecord);
typedef void (*FreeStringFn)(char *);

static int signOnce(void *library) {
    StartUpFn startUp = (StartUpFn)dlsym(library, "DllStartup");
    SignFn signFn = (SignFn)dlsym(library, "sign");
    FreeStringFn freeString = (FreeStringFn)dlsym(library, "FreeString");
    PropRecord p;
    ResultRecord r;
    if (!startUp || !signFn || !freeString) {
        fprintf(stderr, "missing export\n");
        return 0;
    }
    /* Start-up is idempotent: the load started the library already. */
    if (startUp() != 0 || startUp() != 0) {
        fprintf(stderr, "start-up failed\n");
        return 0;
    }
    memset(&p, 0, sizeof p);
    p.cFileNames = "XML:<doc><a/><b/></doc>";
    p.xmlNodePaths = "1;X;";
    p.outputType = OT_DETACHED | OT_SHA256;
    p.hmacPassword = "secret";
    r = signFn(p);
    freeString(r.xml);
    printf("sign %d\n", r.error);
    return r.error == 1;
}

int main(int argc, char **argv) {
    void *library;
    if (argc != 3) {
        fprintf(stderr, "usage: dlopen_helper LIBRARY none|sign|close|sign+close\n");
        return 2;
    }
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    if (strstr(argv[2], "sign") && !signOnce(library)) return 4;
    if (strstr(argv[2], "close") && dlclose(library) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        return 5;
    }
    fflush(stdout);
    return 0;
}
