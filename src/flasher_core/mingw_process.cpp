// Linked into every program of a mingw-w64 build, before main.
//
// A thread of winpthreads (what std::thread and std::async are there) frees its emulated thread-local storage
// before the thread_local destructors of the DLLs it used run, which then read freed memory as the thread
// ends. Qt's regular expressions keep one such thread_local, the JIT's stack, taken by every JIT match: with
// the JIT off, no thread ever takes it. Regular expressions here are small; the interpreter does as well.
#include <QByteArray>
#include <QtGlobal>

namespace {

const bool regexp_jit_off = [] { return qputenv("QT_ENABLE_REGEXP_JIT", QByteArray("0")); }();

} // namespace
