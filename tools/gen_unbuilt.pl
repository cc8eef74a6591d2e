# Emits weak stand-ins for every function and type record declared in the headers.
my @files = @ARGV;
print "/* Weak stand-ins for units that are not built yet.  Each ends the process\n * with a fatal error naming the missing operation; a real definition anywhere\n * in the core library replaces it at link time.  This file disappears when\n * every unit exists.  Regenerate with tools/gen_unbuilt.sh. */\n#include \"kavra/kavra.h\"\n\n#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n#pragma GCC diagnostic ignored \"-Wreturn-type\"\n#pragma GCC diagnostic ignored \"-Wmissing-field-initializers\"\n\n";
print "#define KV_UNBUILT(name) Kv_Fatal(\"not built yet: \" name)\n\n";
my %seen;
for my $f (@files) {
  open my $fh, '<', $f or die; local $/; my $src = <$fh>; close $fh;
  $src =~ s{/\*.*?\*/}{}gs;
  $src =~ s{#define[^\n]*(\\\n[^\n]*)*}{}g;
  while ($src =~ /^\s*extern\s+KvTypeObject\s+(\w+);/mg) {
    next if $seen{$1}++;
    print "__attribute__((weak)) KvTypeObject $1 = {KV_TYPE_HEAD .name = \"$1\"};\n" unless $1 eq 'KvType_Type';
  }
  while ($src =~ /^((?:[A-Za-z_][\w ]*?[\s\*]+))(\w+)\(([^;{]*?)\)\s*(?:__attribute__\(\([^;]*\)\))?\s*;/mg) {
    my ($ret,$name,$args) = ($1,$2,$3);
    next if $ret =~ /typedef|extern|return/;
    next if $seen{$name}++;
    next if $name eq "Kv_Fatal";
    $ret =~ s/\s+$//; $ret =~ s/^\s+//;
    my $a = $args; $a =~ s/\s+/ /g;
    my $body = "KV_UNBUILT(\"$name\");";
    print "__attribute__((weak)) $ret $name($a) { $body }\n";
  }
}
print "__attribute__((weak)) KvObject KvEllipsis_Object = {KvObject_HEAD_INIT(&KvEllipsis_Type)};\n";
print "__attribute__((weak)) int flag_debug = 0;\n__attribute__((weak)) int flag_interactive = 0;\n__attribute__((weak)) int flag_optimize = 0;\n__attribute__((weak)) int flag_no_site = 0;\n__attribute__((weak)) int flag_tab_check = 0;\n__attribute__((weak)) int flag_verbose = 0;\n__attribute__((weak)) int flag_class_exceptions = 1;\n";
print "__attribute__((weak)) int kv_option_index = 1;\n__attribute__((weak)) const char *kv_option_argument = nullptr;\n__attribute__((weak)) volatile int kv_pending_calls_flag = 0;\n";
