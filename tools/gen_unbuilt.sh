#!/bin/sh
# Regenerates objects/unbuilt.cpp from the native API headers.
cd "$(dirname "$0")/.." || exit 1
perl tools/gen_unbuilt.pl include/kavra/object.h include/kavra/errors.h include/kavra/state.h \
  include/kavra/stringobject.h include/kavra/intobject.h include/kavra/longobject.h \
  include/kavra/floatobject.h include/kavra/tupleobject.h include/kavra/listobject.h \
  include/kavra/dictobject.h include/kavra/classobject.h include/kavra/abstract.h \
  include/kavra/modsupport.h include/kavra/moduleobject.h include/kavra/signals.h \
  include/kavra/run.h include/kavra/exceptions.h include/kavra/traceback.h \
  include/kavra/funcobject.h include/kavra/eval.h include/kavra/fileobject.h include/kavra/code.h include/kavra/opcode.h include/kavra/frameobject.h include/kavra/sysmodule.h include/kavra/compile.h include/kavra/disassemble.h > objects/unbuilt.cpp
