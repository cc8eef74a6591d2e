/* kvrun: the script-case runner.
 *
 *   kvrun [--interp PATH] [--timeout SECONDS] [--verbose] PATH...
 *
 * Each PATH is a case file (NAME.kv) or a folder, searched recursively for
 * NAME.kv files in sorted order.  A case runs as
 * `INTERP [OPTIONS] NAME.kv [ARGS]` in a private copy of the case's folder
 * (its files, and its package folders: subfolders holding an __init__.kv,
 * with everything below them) and standard input from /dev/null, and is
 * killed when it outlives the timeout.  A package folder holds modules that
 * the cases import, not cases: the search does not look into it.  Its expectations are comments inside the case,
 * anywhere on a line where the '#' begins the line or follows a blank:
 *
 *   # expect: TEXT         one line of standard output, in file order
 *                          ("# expect:" alone is an empty line)
 *   # expect-stderr: TEXT  a line that must appear in standard error; several
 *                          must appear in this order, other lines may come
 *                          between them
 *   # expect-status: N     the exit status (default 0)
 *   # args: A B "C D"      extra command-line arguments after the case file
 *   # options: -i -x       interpreter options, placed before the case file
 *   # stdin: FILE          a file of the case's folder fed to standard input
 *   # env: NAME=VALUE      an environment variable for this case
 *
 * A NAME.out file beside the case holds the exact bytes of the expected
 * standard output instead of "# expect:" lines.  The KAVRA* variables of the
 * caller's environment are removed, and LC_ALL is C, so that no case depends
 * on the machine it runs on.
 *
 * Every failing case is reported as "FAIL <path> [<reasons>]" followed by the
 * details: a line diff of expected against actual output, the stderr lines
 * that were not found, the status.  The last line is a summary; the exit
 * status is 0 only when every case passed, 1 when some failed, 2 on a usage
 * error.  The runner is a plain POSIX program and uses nothing of the
 * interpreter. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

/* A case that prints more than this on one stream is stopped: a runaway loop
 * must not exhaust the machine's memory. */
constexpr size_t kOutputLimit = 16u << 20;
/* Lines of a diff or of a stream excerpt shown for one failing case. */
constexpr int kReportLines = 80;

struct Options {
    std::string interp = "build/kavra";
    int timeout_seconds = 60;
    bool verbose = false;
    std::vector<std::string> paths;
};

struct Case {
    fs::path file;
    std::vector<std::string> stdout_lines;
    bool has_stdout_lines = false;
    std::vector<std::string> stderr_lines;
    int status = 0;
    bool has_status = false;
    std::vector<std::string> options;
    std::vector<std::string> args;
    std::string stdin_file;
    std::vector<std::string> env;
    std::vector<std::string> setup_errors;
};

struct Outcome {
    std::string out;
    std::string err;
    bool exited = false;
    int status = 0;
    int signal = 0;
    bool timed_out = false;
    bool too_much_output = false;
    std::string launch_error;
};

bool read_file(const fs::path &path, std::string &data) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[65536];
    size_t n;
    data.clear();
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.append(buffer, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

/* Splits text into lines at '\n'.  A last line without its newline still
 * counts; *final_newline tells whether the text ended with one. */
std::vector<std::string> split_lines(const std::string &text, bool *final_newline = nullptr) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            start = text.size();
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (final_newline) *final_newline = text.empty() || text.back() == '\n';
    return lines;
}

/* Splits "# args:" text into words; single and double quotes group. */
bool split_words(const std::string &text, std::vector<std::string> &words) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            i++;
        if (i == text.size()) break;
        std::string word;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            char c = text[i++];
            if (c == '"' || c == '\'') {
                size_t close = text.find(c, i);
                if (close == std::string::npos) return false;
                word.append(text, i, close - i);
                i = close + 1;
            } else {
                word.push_back(c);
            }
        }
        words.push_back(word);
    }
    return true;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

/* The text of a directive: what follows the colon, less one blank. */
std::string directive_text(const std::string &line, size_t after_colon) {
    if (after_colon < line.size() && line[after_colon] == ' ') after_colon++;
    return line.substr(after_colon);
}

void parse_directives(Case &c, const std::string &source) {
    static const char kMarker[] = "# ";
    int line_number = 0;
    for (const std::string &line : split_lines(source)) {
        line_number++;
        for (size_t at = line.find(kMarker); at != std::string::npos;
             at = line.find(kMarker, at + 1)) {
            /* A directive is a comment: its '#' begins the line or follows a
             * blank, so that a quoted mention such as "# expect:" is text. */
            if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t') continue;
            std::string rest = line.substr(at + 2);
            auto starts = [&](const char *word) { return rest.rfind(word, 0) == 0; };
            size_t base = at + 2;
            auto bad = [&](const std::string &what) {
                c.setup_errors.push_back("line " + std::to_string(line_number) + ": " + what);
            };
            if (starts("expect:")) {
                c.stdout_lines.push_back(directive_text(line, base + 7));
                c.has_stdout_lines = true;
            } else if (starts("expect-stderr:")) {
                c.stderr_lines.push_back(directive_text(line, base + 14));
            } else if (starts("expect-status:")) {
                std::string t = trim(directive_text(line, base + 14));
                char *end = nullptr;
                long v = strtol(t.c_str(), &end, 10);
                if (t.empty() || *end != '\0' || v < 0 || v > 255)
                    bad("bad expect-status \"" + t + "\" (want 0 to 255)");
                else if (c.has_status)
                    bad("a second expect-status");
                else {
                    c.status = (int)v;
                    c.has_status = true;
                }
            } else if (starts("options:")) {
                if (!split_words(directive_text(line, base + 8), c.options))
                    bad("unclosed quote in options");
            } else if (starts("args:")) {
                if (!split_words(directive_text(line, base + 5), c.args))
                    bad("unclosed quote in args");
            } else if (starts("stdin:")) {
                std::string t = trim(directive_text(line, base + 6));
                if (t.empty() || !c.stdin_file.empty())
                    bad("stdin needs one file name, given once");
                else
                    c.stdin_file = t;
            } else if (starts("env:")) {
                std::string t = trim(directive_text(line, base + 4));
                if (t.find('=') == std::string::npos || t[0] == '=')
                    bad("env wants NAME=VALUE");
                else
                    c.env.push_back(t);
            } else {
                continue;
            }
            break; /* one directive per line */
        }
    }
}

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<std::string> child_environment(const Case &c) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "KAVRA", 5) == 0 || strncmp(*e, "LC_ALL=", 7) == 0) continue;
        env.push_back(*e);
    }
    env.push_back("LC_ALL=C");
    for (const std::string &v : c.env) {
        std::string name = v.substr(0, v.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(v);
    }
    return env;
}

/* A private copy of the files of the case's folder, so that cases which
 * write scratch files can run side by side (both dispatch forms of the
 * interpreter run the same folders at once) and leave the sources clean.
 * Empty when the copy could not be made. */
/* A folder holding __init__.kv is a package of modules for the cases. */
bool is_package_folder(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && fs::is_regular_file(p / "__init__.kv", ec);
}

fs::path make_scratch_copy(const fs::path &folder) {
    std::string pattern = (fs::temp_directory_path() / "kvrun-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    /* The copy keeps the folder's own name, inside a private parent. */
    fs::path name = fs::absolute(folder).lexically_normal().filename();
    if (name.empty()) name = "case";
    fs::path scratch = fs::path(pattern) / name;
    std::error_code ec;
    fs::create_directory(scratch, ec);
    for (const fs::directory_entry &e : fs::directory_iterator(folder, ec)) {
        if (is_package_folder(e.path()))
            fs::copy(e.path(), scratch / e.path().filename(), fs::copy_options::recursive, ec);
        else if (e.is_regular_file())
            fs::copy_file(e.path(), scratch / e.path().filename(), ec);
        if (ec) break;
    }
    if (ec) {
        fs::remove_all(pattern, ec);
        return {};
    }
    return scratch;
}

/* Runs one case and collects both streams, its status, or the timeout. */
Outcome run_case(const Options &opt, const Case &c) {
    Outcome r;
    fs::path folder = c.file.parent_path();
    if (folder.empty()) folder = ".";
    fs::path scratch = make_scratch_copy(folder);
    if (scratch.empty()) {
        r.launch_error = "cannot copy " + folder.string() + " to a scratch folder";
        return r;
    }
    struct RemoveScratch {
        fs::path path;
        ~RemoveScratch() {
            std::error_code ec;
            fs::remove_all(path.parent_path(), ec);
        }
    } remove_scratch{scratch};
    std::string input = c.stdin_file.empty() ? "/dev/null" : (folder / c.stdin_file).string();

    std::vector<std::string> argv_text = {opt.interp};
    argv_text.insert(argv_text.end(), c.options.begin(), c.options.end());
    argv_text.push_back(c.file.filename().string());
    argv_text.insert(argv_text.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_text)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(c);
    std::vector<char *> envp;
    for (std::string &s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    int in_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) {
        r.launch_error = "cannot open standard input " + input + ": " + strerror(errno);
        return r;
    }
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        r.launch_error = std::string("pipe: ") + strerror(errno);
        close(in_fd);
        return r;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.launch_error = std::string("pipe: ") + strerror(errno);
        close(in_fd);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        /* Its own process group, so that a timeout also ends whatever the
         * case started. */
        setpgid(0, 0);
        dup2(in_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        signal(SIGPIPE, SIG_DFL);
        if (chdir(scratch.c_str()) != 0) {
            dprintf(2, "kvrun: cannot enter %s: %s\n", scratch.c_str(), strerror(errno));
            _exit(127);
        }
        environ = envp.data();
        execvp(argv[0], argv.data());
        dprintf(2, "kvrun: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(in_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        r.launch_error = std::string("fork: ") + strerror(errno);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    setpgid(pid, pid);

    double deadline = now_seconds() + opt.timeout_seconds;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    bool killed = false;
    while (open_count > 0) {
        int wait_ms = -1;
        if (!killed) {
            double left = deadline - now_seconds();
            if (left <= 0) {
                r.timed_out = true;
                kill(-pid, SIGKILL);
                killed = true;
                continue;
            }
            wait_ms = (int)(left * 1000) + 1;
        }
        int n = poll(fds, 2, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, (size_t)got);
                if (sinks[i]->size() > kOutputLimit && !killed) {
                    r.too_much_output = true;
                    kill(-pid, SIGKILL);
                    killed = true;
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (auto &p : fds)
        if (p.fd >= 0) close(p.fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        r.exited = true;
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
    return r;
}

/* Shows a line with its control characters escaped. */
std::string visible(const std::string &line) {
    std::string s;
    for (unsigned char ch : line) {
        if (ch == '\t')
            s += "\\t";
        else if (ch == '\r')
            s += "\\r";
        else if (ch == '\\')
            s += "\\\\";
        else if (ch < 0x20 || ch == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", ch);
            s += hex;
        } else
            s.push_back((char)ch);
    }
    if (!s.empty() && s.back() == ' ') s += "   (ends in a blank)";
    return s;
}

/* A line diff of expected against actual: '-' lines are expected and
 * missing, '+' lines were printed and not expected, with two lines of context
 * around each change.  The common head and tail are trimmed first; the middle
 * is matched by longest common subsequence when it is small enough, and shown
 * whole otherwise. */
void print_diff(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head])
        head++;
    size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        tail++;
    size_t n = a.size() - head - tail, m = b.size() - head - tail;

    /* The edit script over the whole sequences: ' ', '-' or '+' with the
     * index of the line in a or b. */
    struct Edit {
        char op;
        size_t index;
    };
    std::vector<Edit> edits;
    for (size_t i = 0; i < head; i++)
        edits.push_back({' ', i});
    if (n * m <= 4000000) {
        std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
        for (size_t i = n; i-- > 0;)
            for (size_t j = m; j-- > 0;)
                lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                                       : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        size_t i = 0, j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                edits.push_back({' ', head + i});
                i++;
                j++;
            } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
                edits.push_back({'-', head + i++});
            } else {
                edits.push_back({'+', head + j++});
            }
        }
    } else {
        for (size_t i = 0; i < n; i++)
            edits.push_back({'-', head + i});
        for (size_t j = 0; j < m; j++)
            edits.push_back({'+', head + j});
    }
    for (size_t i = 0; i < tail; i++)
        edits.push_back({' ', a.size() - tail + i});

    const int context = 2;
    std::vector<bool> show(edits.size(), false);
    for (size_t k = 0; k < edits.size(); k++) {
        if (edits[k].op == ' ') continue;
        size_t lo = k >= (size_t)context ? k - context : 0;
        size_t hi = std::min(edits.size() - 1, k + context);
        for (size_t q = lo; q <= hi; q++)
            show[q] = true;
    }
    int printed = 0;
    size_t line_a = 0, line_b = 0;
    bool gap = false;
    for (size_t k = 0; k < edits.size(); k++) {
        const Edit &e = edits[k];
        if (show[k]) {
            if (gap || printed == 0)
                printf("    @@ expected line %zu, actual line %zu @@\n", line_a + 1, line_b + 1);
            gap = false;
            if (printed == kReportLines) {
                printf("    ... (diff cut)\n");
                return;
            }
            printed++;
            const std::string &text = e.op == '+' ? b[e.index] : a[e.index];
            printf("    %c %s\n", e.op, visible(text).c_str());
        } else {
            gap = true;
        }
        if (e.op != '+') line_a++;
        if (e.op != '-') line_b++;
    }
}

void print_excerpt(const char *title, const std::string &text) {
    std::vector<std::string> lines = split_lines(text);
    printf("  %s (%zu line%s):\n", title, lines.size(), lines.size() == 1 ? "" : "s");
    size_t from = lines.size() > (size_t)kReportLines ? lines.size() - kReportLines : 0;
    if (from > 0) printf("    ... (%zu lines before)\n", from);
    for (size_t i = from; i < lines.size(); i++)
        printf("    | %s\n", visible(lines[i]).c_str());
}

/* Checks one case; prints its report when it fails.  Returns true on pass. */
bool check_case(const Options &opt, Case &c) {
    std::string source;
    if (!read_file(c.file, source)) {
        printf("FAIL %s [setup]\n  cannot read the case: %s\n", c.file.c_str(), strerror(errno));
        return false;
    }
    parse_directives(c, source);

    std::string expected_out;
    bool have_out_file = false;
    fs::path out_file = c.file;
    out_file.replace_extension(".out");
    if (fs::exists(out_file)) {
        have_out_file = true;
        if (!read_file(out_file, expected_out))
            c.setup_errors.push_back("cannot read " + out_file.filename().string());
        if (c.has_stdout_lines)
            c.setup_errors.push_back("both " + out_file.filename().string() +
                                     " and \"# expect:\" lines; use one");
    } else {
        for (const std::string &l : c.stdout_lines)
            expected_out += l + "\n";
    }
    if (!c.stdin_file.empty() && !fs::is_regular_file(c.file.parent_path() / c.stdin_file))
        c.setup_errors.push_back("stdin file " + c.stdin_file + " is not in the case's folder");
    if (!c.setup_errors.empty()) {
        printf("FAIL %s [setup]\n", c.file.c_str());
        for (const std::string &e : c.setup_errors)
            printf("  %s\n", e.c_str());
        return false;
    }

    if (opt.verbose) {
        printf("RUN ");
        for (const std::string &o : c.options)
            printf(" %s", o.c_str());
        printf(" %s", c.file.c_str());
        for (const std::string &a : c.args)
            printf(" %s", a.c_str());
        printf("\n");
        fflush(stdout);
    }
    Outcome r = run_case(opt, c);
    if (!r.launch_error.empty()) {
        printf("FAIL %s [setup]\n  %s\n", c.file.c_str(), r.launch_error.c_str());
        return false;
    }

    std::vector<std::string> reasons;
    if (r.timed_out) reasons.push_back("timeout");
    if (r.too_much_output) reasons.push_back("output-limit");
    bool out_ok = r.out == expected_out;
    if (!out_ok) reasons.push_back("stdout");

    std::vector<std::string> err_lines = split_lines(r.err);
    size_t matched = 0;
    for (size_t i = 0; i < err_lines.size() && matched < c.stderr_lines.size(); i++)
        if (err_lines[i] == c.stderr_lines[matched]) matched++;
    bool err_ok = matched == c.stderr_lines.size();
    if (!err_ok) reasons.push_back("stderr");

    bool status_ok = r.exited && r.status == c.status;
    if (!status_ok && !r.timed_out && !r.too_much_output) reasons.push_back("status");

    if (reasons.empty()) {
        if (opt.verbose) printf("PASS %s\n", c.file.c_str());
        return true;
    }
    std::string joined;
    for (const std::string &s : reasons)
        joined += (joined.empty() ? "" : ", ") + s;
    printf("FAIL %s [%s]\n", c.file.c_str(), joined.c_str());
    if (r.timed_out) printf("  killed after %d s\n", opt.timeout_seconds);
    if (r.too_much_output) printf("  killed after printing more than %zu bytes\n", kOutputLimit);
    if (!out_ok) {
        bool end_a, end_b;
        std::vector<std::string> a = split_lines(expected_out, &end_a);
        std::vector<std::string> b = split_lines(r.out, &end_b);
        printf("  stdout differs (- expected, + actual)%s:\n",
               have_out_file ? (" from " + out_file.filename().string()).c_str() : "");
        if (a == b) {
            printf("    the lines agree; %s\n", end_a
                                                    ? "the actual output lacks the final newline"
                                                    : "the actual output has a final newline that "
                                                      "the expected one lacks");
        } else {
            print_diff(a, b);
            if (end_a != end_b)
                printf("    (and %s output lacks the final newline)\n",
                       end_a ? "the actual" : "the expected");
        }
    }
    if (!err_ok) {
        printf("  stderr: line %zu of %zu expected was not found (in order):\n    > %s\n",
               matched + 1, c.stderr_lines.size(), visible(c.stderr_lines[matched]).c_str());
    }
    if (!status_ok && !r.timed_out && !r.too_much_output) {
        if (r.exited)
            printf("  status: expected %d, got %d\n", c.status, r.status);
        else
            printf("  status: expected %d, terminated by signal %d (%s)\n", c.status, r.signal,
                   strsignal(r.signal));
    }
    if (!r.err.empty() && (!err_ok || !status_ok || !out_ok)) print_excerpt("stderr was", r.err);
    return false;
}

void usage() {
    fprintf(stderr, "usage: kvrun [--interp PATH] [--timeout SECONDS] [--verbose] PATH...\n"
                    "  runs every NAME.kv case of the given files and folders\n");
}

bool parse_options(int argc, char **argv, Options &opt) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--interp" && i + 1 < argc) {
            opt.interp = argv[++i];
        } else if (a == "--timeout" && i + 1 < argc) {
            char *end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (*end != '\0' || v <= 0 || v > 86400) return false;
            opt.timeout_seconds = (int)v;
        } else if (a == "--verbose" || a == "-v") {
            opt.verbose = true;
        } else if (a == "--help" || a == "-h") {
            return false;
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else {
            opt.paths.push_back(a);
        }
    }
    return !opt.paths.empty();
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!parse_options(argc, argv, opt)) {
        usage();
        return 2;
    }
    /* The case runs in its own folder: a relative interpreter path must be
     * made absolute first (a bare name is looked up along PATH). */
    if (opt.interp.find('/') != std::string::npos) {
        std::error_code ec;
        fs::path p = fs::absolute(opt.interp, ec);
        if (ec || access(p.c_str(), X_OK) != 0) {
            fprintf(stderr, "kvrun: interpreter %s is not an executable file\n",
                    opt.interp.c_str());
            return 2;
        }
        opt.interp = p.string();
    }
    signal(SIGPIPE, SIG_IGN);

    std::vector<fs::path> files;
    for (const std::string &p : opt.paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> found;
            for (auto it = fs::recursive_directory_iterator(p, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (is_package_folder(it->path()))
                    it.disable_recursion_pending();
                else if (it->is_regular_file() && it->path().extension() == ".kv")
                    found.push_back(it->path());
            }
            if (ec) {
                fprintf(stderr, "kvrun: cannot search %s: %s\n", p.c_str(), ec.message().c_str());
                return 2;
            }
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(p, ec)) {
            files.push_back(p);
        } else {
            fprintf(stderr, "kvrun: no such case or folder: %s\n", p.c_str());
            return 2;
        }
    }

    int passed = 0;
    std::vector<std::string> failed;
    for (const fs::path &f : files) {
        Case c;
        c.file = f;
        if (check_case(opt, c))
            passed++;
        else
            failed.push_back(f.string());
        fflush(stdout);
    }
    printf("kvrun: %zu case%s, %d passed, %zu failed\n", files.size(), files.size() == 1 ? "" : "s",
           passed, failed.size());
    for (const std::string &f : failed)
        printf("  failed: %s\n", f.c_str());
    return failed.empty() ? 0 : 1;
}
