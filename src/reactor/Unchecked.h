#pragma once

// For a virtual call that may run while the process is out of descriptors. The undefined
// behaviour sanitizer checks a dynamic type it has not met before through a pipe, which it
// cannot open then, and reports a sound call as a fault: such calls go unchecked.
#if defined(__has_attribute)
#if __has_attribute(no_sanitize)
#define UNCHECKED_WHEN_OUT_OF_DESCRIPTORS __attribute__((no_sanitize("vptr")))
#endif
#endif
#ifndef UNCHECKED_WHEN_OUT_OF_DESCRIPTORS
#define UNCHECKED_WHEN_OUT_OF_DESCRIPTORS
#endif
