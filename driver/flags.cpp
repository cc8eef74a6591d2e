/* The runtime flags.  The command line and the environment set them before
 * the runtime starts; after that they are only read, by the parts that give
 * them meaning (the parser and tokenizer, the compiler, the import system,
 * start-up and shut-down). */
#include "kavra/flags.h"

int flag_debug = 0;
int flag_interactive = 0;
int flag_optimize = 0;
int flag_no_site = 0;
int flag_tab_check = 0;
int flag_verbose = 0;
int flag_class_exceptions = 1;
