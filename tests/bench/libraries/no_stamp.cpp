// A shared library that is no module library: it names no registration function.
extern "C" int quillor_test_no_stamp() { return 1; }
