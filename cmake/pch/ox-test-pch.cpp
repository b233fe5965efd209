// The target that makes the test programs' precompiled header (see
// cmake/OxTesting.cmake); the header is its only content.
