// Linked into the sanitized test programs that run GStreamer in their own process:
// GLib has no frame pointers, so only the slow unwinder gives a leak's whole stack, and
// GLib's own leftovers are told from ours by their callers (tests/sanitizers/lsan.supp).
// ASAN_OPTIONS, where it names the option, still has the last word.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
