// The owner of the precompiled header that every test program reuses
// (cmake/Testing.cmake); it has no code of its own.
