// Must not compile: the HTTP core sits below what is served, so a header of
// serve/ is out of its reach. The test around it expects exactly that error.
#include "serve/listing.hpp"
