// Linked into the fully static executable only. Every translation unit
// that includes <iostream> (with g++ 12's libstdc++) holds a static
// std::ios_base::Init object, whose first construction builds the eight
// standard streams and the classic locale: about 44 thousand instructions
// before main, a third of a plaintext probe. The program never uses the
// standard streams, but protobuf's headers include <iostream>
// (google/protobuf/stubs/common.h), so the generated message code and
// every unit of libprotobuf-lite.a carry such an object. The link wraps
// its constructor and destructor (-Wl,--wrap) onto these, which do
// nothing, so libstdc++'s ios_init.o is not linked at all. A unit that
// used std::cout or its kin would link the streams' storage
// (globals_io.o) unconstructed; tests/e2e/test_release.py fails the build
// when the binary holds any of them.
extern "C" {

void __wrap__ZNSt8ios_base4InitC1Ev(void*);
void __wrap__ZNSt8ios_base4InitD1Ev(void*);

void __wrap__ZNSt8ios_base4InitC1Ev(void*) {}

void __wrap__ZNSt8ios_base4InitD1Ev(void*) {}

}  // extern "C"
