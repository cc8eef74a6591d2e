/* An extension library whose initialisation function creates no module. */
extern "C" __attribute__((visibility("default"))) void initnoreg(void) {}
