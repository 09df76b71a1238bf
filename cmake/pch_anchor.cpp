// The one source of the targets that build the shared precompiled headers;
// a target needs a source file for CMake to build its header.
