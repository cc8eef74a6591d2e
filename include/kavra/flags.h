/* The runtime flags: set by the command line and the environment before the
 * runtime starts, read by the parts that give them meaning. */
#ifndef KAVRA_FLAGS_H
#define KAVRA_FLAGS_H

#ifdef __cplusplus
extern "C" {
#endif

extern int flag_debug;
extern int flag_interactive;
extern int flag_optimize;
extern int flag_no_site;
extern int flag_tab_check;
extern int flag_verbose;
extern int flag_class_exceptions;

#ifdef __cplusplus
}
#endif

#endif
