/* Whole programs run once for every allocation they make, failing that one
 * allocation: each run must end in a result or a pending error that is not
 * an internal fault, and nothing may be touched after it is freed (the
 * sanitizers watch that; lost references show as leaks at exit).  The runs
 * after the last failing one must give the program's ordinary result.
 *
 * Every test runs in a process of its own, so state that the runtime creates
 * on first use (interned names, caches) is created inside the sweep. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builtins/bltinmodule.h"
#include "kavra/grammar.h"
#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;

#ifdef KV_DEBUG_HOOKS
namespace {

class AllocationSweep : public kvtest::OwnRuntime {
  protected:
    void SetUp() override {
        OwnRuntime::SetUp();
        if (HasFatalFailure()) return;
        /* The accelerator builder ends the process when it cannot allocate;
         * it runs before the sweep. */
        if (!kv_grammar.accelerated) KvGrammar_BuildAccelerators(&kv_grammar);
    }

    /* Runs the program with its Nth allocation failing (0: none); the value
     * of its global "result" as a repr, or "error: " and the error. */
    std::string run(const char *source, long n, bool *fired) {
        ObjRef globals(dict_new());
        if (!globals || dict_set_item_string(globals.get(), "__builtins__", interp->builtins) != 0)
            return "setup failed";
        ObjRef name(string_from_text("__main__"));
        if (!name || dict_set_item_string(globals.get(), "__name__", name.get()) != 0)
            return "setup failed";
        kv_debug_fail_allocation = n;
        ObjRef r(KvRun_String(source, file_input, globals.get(), globals.get()));
        *fired = n > 0 && kv_debug_fail_allocation == 0;
        kv_debug_fail_allocation = 0;
        std::string outcome;
        if (!r) {
            outcome = "error: " + take_error();
        } else {
            KvObject *result = dict_get_item_string(globals.get(), "result");
            outcome = result != nullptr ? kvtest::repr(result) : "no result";
        }
        /* The namespace goes now, so that what the run made is freed here. */
        dict_clear(globals.get());
        return outcome;
    }

    /* Runs the program once for every allocation it makes, and once more
     * when none fails (no run comes before, so that first-use state is made
     * inside the sweep).  With an expected result, that last run must give
     * it, and every failing run must end in MemoryError or give the result
     * anyway (the programs catch nothing).  Without one (a program whose
     * code swallows errors) a run may end in anything but an internal fault;
     * what is checked then is that every run ends and that the sanitizers
     * stay quiet. */
    void sweep(const char *what, const char *source, const char *expected) {
        bool fired = false;
        long n = 1;
        for (; n < 200000; n++) {
            std::string outcome = run(source, n, &fired);
            if (!fired) {
                if (expected != nullptr) {
                    EXPECT_EQ(outcome, expected) << what;
                }
                break;
            }
            if (expected != nullptr && outcome != expected) {
                /* (A MemoryError re-raised at the end of a finally clause has None
                 * for its value.) */
                EXPECT_TRUE(outcome == "error: MemoryError" ||
                            outcome == "error: MemoryError: None")
                    << what << ", allocation " << n << ": " << outcome;
            } else {
                EXPECT_EQ(outcome.find("SystemError"), std::string::npos)
                    << what << ", allocation " << n << ": " << outcome;
            }
        }
        EXPECT_GT(n, 1) << what << ": the program allocates nothing";
    }
};

/* The first class statement of a process creates the names that classes
 * and instances look up (__doc__, __module__, __init__, __del__, the
 * attribute hooks); a failure there is a MemoryError, and no later use of
 * those names finds one missing. */
TEST_F(AllocationSweep, FirstClassOfTheProcess) {
    sweep("class",
          "class C:\n"
          "    def __init__(self, x):\n"
          "        self.x = x\n"
          "    def __del__(self):\n"
          "        pass\n"
          "result = [C(1).x, C.__module__, C.__doc__]\n",
          "[1, '__main__', None]");
}

/* A function's frame makes its local dictionary when something first asks
 * for it; when that allocation fails, every asker sees MemoryError, never a
 * missing namespace (no "no locals" SystemError, no None from locals(), no
 * exec type error). */
TEST_F(AllocationSweep, LocalNamespaceOfAFunction) {
    sweep("locals",
          "def f(a): return vars()['a']\n"
          "def g(a): return locals()['a']\n"
          "def h(a): return dir()\n"
          "def i(a): return eval('a + 1')\n"
          "def j(a):\n"
          "    exec 'b = a * 2'\n"
          "    return b\n"
          "result = [f(1), g(2), h(3), i(4), j(5)]\n",
          "[1, 2, ['a'], 5, 10]");
}

/* Lookups of names given as text (__import__ among the built-ins, a
 * module's attributes) make no string, so a missing allocation there is
 * never reported as a missing name. */
TEST_F(AllocationSweep, LookupsByName) {
    sweep("names",
          "import sys\n"
          "result = [sys.maxint > 0, sys.__name__]\n",
          "[1, 'sys']");
}

/* hasattr, getattr with a default and dir forget the errors of the lookups
 * they make, but not a MemoryError: running out of memory is not a missing
 * attribute. */
TEST_F(AllocationSweep, LookupsThatForgetErrors) {
    sweep("attributes",
          "class C:\n"
          "    k = 1\n"
          "    def m(self): pass\n"
          "o = C()\n"
          "o.a = 5\n"
          "result = [hasattr(o, 'a'), getattr(o, 'k', 7), getattr(o, 'zz', 7), dir(o), dir(C), "
          "dir(1j)]\n",
          "[1, 1, 7, ['a'], ['__doc__', '__module__', 'k', 'm'], ['conjugate', 'imag', 'real']]");
}

/* Storing under a name that is already a key makes no string, so the
 * handled exception reaches sys.exc_type and sys.exc_value even when memory
 * has run out; calling an instance without memory to look __call__ up is a
 * MemoryError, not a missing __call__. */
TEST_F(AllocationSweep, HandledExceptionAndInstanceCalls) {
    sweep("handled",
          "import sys\n"
          "class Callable:\n"
          "    def __call__(self, x): return x + 1\n"
          "def handled(e):\n"
          "    try:\n"
          "        raise e, 'why'\n"
          "    except:\n"
          "        t, v = sys.exc_type, sys.exc_value\n"
          "        # The raise itself may run out of memory.\n"
          "        if (t, v) == (e, 'why') or (t, v) == ('MemoryError', None): return 1\n"
          "        return t, v\n"
          "result = [handled('One'), handled('Two'), Callable()(1)]\n",
          "[1, 1, 2]");
}

/* print to an object with a write method keeps the soft space in its
 * softspace attribute; a print that cannot read or store it for lack of
 * memory fails instead of putting in a space that does not belong or
 * leaving one out. */
TEST_F(AllocationSweep, PrintToAWriter) {
    sweep("print",
          "import sys\n"
          "class Writer:\n"
          "    def __init__(self): self.parts = []\n"
          "    def write(self, s): self.parts.append(s)\n"
          "w = Writer()\n"
          "saved = sys.stdout\n"
          "sys.stdout = w\n"
          "try:\n"
          "    print 'a', 2\n"
          "    print 'b',\n"
          "    print 'c'\n"
          "finally:\n"
          "    sys.stdout = saved\n"
          "result = w.parts\n",
          "['a', ' ', '2', '\\012', 'b', ' ', 'c', '\\012']");
}

/* Looking up, replacing and deleting by text under a key that exists make
 * no allocation at all, so none of them can fail for lack of memory. */
TEST(AllocationFreeByText, ExistingKeys) {
    ObjRef d(dict_new());
    ASSERT_TRUE(d);
    ObjRef one(int_from_long(1)), two(int_from_long(2));
    ASSERT_EQ(dict_set_item_string(d.get(), "exitfunc", one.get()), 0);
    ASSERT_EQ(dict_set_item_string(d.get(), "stdout", one.get()), 0);
    ASSERT_EQ(dict_set_item_string(d.get(), "", one.get()), 0);
    kv_debug_fail_allocation = 1;
    EXPECT_EQ(dict_get_item_string(d.get(), "stdout"), one.get());
    EXPECT_EQ(dict_get_item_string(d.get(), ""), one.get());
    EXPECT_EQ(dict_get_item_string(d.get(), "missing"), nullptr);
    EXPECT_EQ(dict_set_item_string(d.get(), "stdout", two.get()), 0);
    EXPECT_EQ(dict_del_item_string(d.get(), "exitfunc"), 0);
    long left = kv_debug_fail_allocation;
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(left, 1) << "an allocation was made";
    EXPECT_EQ(KvErr_Pending(), nullptr);
    EXPECT_EQ(dict_get_item_string(d.get(), "stdout"), two.get());
    EXPECT_EQ(dict_get_item_string(d.get(), "exitfunc"), nullptr);
    EXPECT_EQ(dict_size(d.get()), 2);
    /* A missing key still gets its KeyError. */
    EXPECT_EQ(dict_del_item_string(d.get(), "exitfunc"), -1);
    EXPECT_EQ(take_error(), "KeyError: exitfunc");
}

/* ---- whole runs of the interpreter ------------------------------------- */

/* The interpreter binary run on a program with its Nth allocation after
 * start-up failing (KAVRA_FAIL_ALLOCATION, a hook of the debug build), for
 * every N: each run must end by itself within the time limit, without a
 * sanitizer report, a fatal error or an internal SystemError.  Runs go a
 * few at a time. */
struct DriverRun {
    pid_t pid = -1;
    long n = 0;
    std::string err_path;
    double started = 0;
};

double seconds_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string file_text(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
            s.append(buffer, got);
        fclose(f);
    }
    return s;
}

pid_t start_driver(const char *bin, const std::string &script, const char *variable, long n,
                   const std::string &err_path) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::string value = std::to_string(n);
        setenv(variable, value.c_str(), 1);
        execl(bin, bin, "-S", script.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

void sweep_driver(const char *what, const char *source, double limit_seconds) {
    const char *bin = getenv("KAVRA_TEST_BIN");
    ASSERT_NE(bin, nullptr) << "KAVRA_TEST_BIN names no interpreter binary";
    char dir_template[] = "/tmp/kvalloc-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string script = dir + "/program.kv";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(source, f);
    fclose(f);

    /* How many allocations the ordinary run makes after start-up. */
    std::string count_err = dir + "/count.err";
    pid_t pid = start_driver(bin, script, "KAVRA_COUNT_ALLOCATIONS", 1, count_err);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text = file_text(count_err);
    size_t at = text.find("kavra: allocations: ");
    ASSERT_NE(at, std::string::npos) << what << ": " << text;
    long total = 0;
    ASSERT_EQ(sscanf(text.c_str() + at, "kavra: allocations: %*[0-9] start-up, %ld after", &total),
              1);
    ASSERT_GT(total, 0);

    constexpr int kParallel = 8;
    std::vector<DriverRun> running;
    long next = 1;
    while (next <= total || !running.empty()) {
        while (next <= total && (int)running.size() < kParallel) {
            DriverRun r;
            r.n = next++;
            r.err_path = dir + "/run" + std::to_string(running.size()) + "-" + std::to_string(r.n);
            r.pid = start_driver(bin, script, "KAVRA_FAIL_ALLOCATION", r.n, r.err_path);
            r.started = seconds_now();
            running.push_back(r);
        }
        for (size_t i = 0; i < running.size();) {
            DriverRun &r = running[i];
            int wstatus = 0;
            pid_t done = waitpid(r.pid, &wstatus, WNOHANG);
            bool timed_out = false;
            if (done == 0 && seconds_now() - r.started > limit_seconds) {
                kill(r.pid, SIGKILL);
                waitpid(r.pid, &wstatus, 0);
                timed_out = true;
            } else if (done == 0) {
                i++;
                continue;
            }
            std::string err = file_text(r.err_path);
            unlink(r.err_path.c_str());
            EXPECT_FALSE(timed_out) << what << ", allocation " << r.n << ": the run did not end";
            if (!timed_out) {
                EXPECT_TRUE(WIFEXITED(wstatus)) << what << ", allocation " << r.n << ":\n" << err;
                for (const char *bad : {"ERROR: AddressSanitizer", "runtime error:",
                                        "Fatal Kavra error", "SystemError", "Direct leak"})
                    EXPECT_EQ(err.find(bad), std::string::npos)
                        << what << ", allocation " << r.n << ":\n"
                        << err;
            }
            running.erase(running.begin() + (long)i);
        }
        usleep(2000);
    }
    unlink(count_err.c_str());
    unlink(script.c_str());
    rmdir(dir.c_str());
}

/* Comparisons that change the table every time and fail after a while: a
 * store that must look again after one of them failed (here because a store
 * inside the comparison ran out of memory) calls out no more, so it ends
 * instead of restarting its lookup for ever. */
TEST(AllocationSweepOfRuns, DictionaryStoreWhoseComparisonsChangeTheTable) {
    sweep_driver("dict",
                 "calls = [0]\n"
                 "class Key:\n"
                 "    def __hash__(self):\n"
                 "        return 1\n"
                 "    def __cmp__(self, other):\n"
                 "        calls[0] = calls[0] + 1\n"
                 "        table.clear()\n"
                 "        for i in range(10):\n"
                 "            table[i] = i\n"
                 "        if calls[0] > 20:\n"
                 "            raise ValueError, 'compare'\n"
                 "        return 1\n"
                 "table = {}\n"
                 "table[Key()] = 1\n"
                 "table[Key()] = 2\n",
                 20.0);
}

/* An except clause whose exception instance cannot be made (its class is
 * called on entry to the handler) takes the new error instead, and the
 * stack it unwinds holds no null entry. */
TEST(AllocationSweepOfRuns, ExceptClauseWhoseInstanceCannotBeMade) {
    sweep_driver("except",
                 "class E(Exception):\n"
                 "    pass\n"
                 "n = 0\n"
                 "for i in range(20):\n"
                 "    try:\n"
                 "        raise E, i\n"
                 "    except E, v:\n"
                 "        n = n + 1\n"
                 "    try:\n"
                 "        {}[i]\n"
                 "    except:\n"
                 "        n = n + 1\n",
                 20.0);
}
} // namespace
#endif
