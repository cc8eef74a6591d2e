// Prints random Kavra programs from the generator (gen.h).
//   fuzz_gen --seed N        one program from seed N
//   fuzz_gen --bytes FILE    the program that FILE's bytes choose (what the
//                            in-process generator target runs for an input)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gen.h"

/* Run by the interpreter itself, a generated program reports an internal
 * fault on standard error. */
const char kPrelude[] = "import sys\n"
                        "def __fuzz_fault__(e):\n"
                        "    if str(e)[:33] != 'too many statically nested blocks':\n"
                        "        sys.stderr.write('internal fault: SystemError: %s\\n' % (e,))\n";

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--seed") == 0) {
        kvgen::Source src(strtoull(argv[2], nullptr, 10));
        kvgen::Generator gen(src);
        fputs(kPrelude, stdout);
        fputs(gen.program().c_str(), stdout);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--bytes") == 0) {
        FILE *fp = fopen(argv[2], "rb");
        if (fp == nullptr) {
            perror(argv[2]);
            return 2;
        }
        std::vector<uint8_t> data;
        int c;
        while ((c = getc(fp)) != EOF)
            data.push_back((uint8_t)c);
        fclose(fp);
        kvgen::Source src(data.data(), data.size());
        kvgen::Generator gen(src);
        fputs(kPrelude, stdout);
        fputs(gen.program().c_str(), stdout);
        return 0;
    }
    fprintf(stderr, "usage: %s --seed N | --bytes FILE\n", argv[0]);
    return 2;
}
