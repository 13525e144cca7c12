/* Loads the installed library at run time and calls its `encrypt` by name:
 * the library's own, whatever the C library may declare under that name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define VELDORAN_NO_PLAIN_ENCRYPT
#include <Veldoran11.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        printf("dlopen: %s\n", dlerror());
        return 1;
    }
    ResultRecord (*ours)(PropRecord) = (ResultRecord(*)(PropRecord))dlsym(h, "encrypt");
    void (*release)(char *) = (void (*)(char *))dlsym(h, "FreeString");
    if (!ours || !release) return 1;
    PropRecord p;
    memset(&p, 0, sizeof p);
    p.cFileNames = (char *)"XML:<doc/>";
    p.xmlNodePaths = (char *)"X;";
    p.references = p.cURIId = p.cSigId = p.hmacPassword = (char *)"";
    ResultRecord r = ours(p);
    printf("encrypt %d %s\n", r.error, r.errorMessage);
    release(r.xml);
    /* Also linked the ordinary way, with <unistd.h> and _GNU_SOURCE in force. */
    ResultRecord linked = Veldoran_encrypt(p);
    release(linked.xml);
    dlclose(h);
    return r.error != 1 && r.error != 0 && linked.error == r.error ? 0 : 1;
}
