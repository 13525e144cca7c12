// The crypt layer keeps decoded keys, certificates and store listings between
// calls. A library that calls it holds the caches while it is started; when
// the last holder lets go (its unloading) they are emptied, and the keys
// freed, which clears their key material. A later call simply decodes again.
#pragma once

namespace morvik::crypt {

void holdCaches();
void releaseCaches();

// Empty one cache each (the caches' own files).
void forgetKeyFiles();
void forgetDecodedStores();

}  // namespace morvik::crypt
