// Placeholder translation unit so the core library has a source from the first commit on.
namespace zt_internal { int library_version_placeholder() { return 0; } }
