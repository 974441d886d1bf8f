#!/usr/bin/perl
# Makes the files that tests/test_older_gdbm.py reads, with Perl's GDBM_File
# linked against an older GDBM (Debian 12's: 1.23), outside the development
# root:
#
#     perl tests/data/gdbm123.pl tests/data
#
# gdbm123.gdbm: a database that the older GDBM wrote; gdbm123.dump and
# gdbm123.bin: its ASCII and binary dumps, by the older GDBM's dump (the
# binary one without the empty key and value, which it cannot write);
# module-read-by-gdbm123.txt: the items of module.dump (a dump the module
# wrote, made by the test file's make_module_dump()) as the older GDBM's
# load read them, one "key value" line in hex each.
use strict;
use warnings;
use GDBM_File;

my $dir = shift // "tests/data";
my %items = (
    "alpha"         => "1",
    ""              => "under the empty key",
    "empty"         => "",
    "nul\0key"      => "nul\0value\0",
    "all bytes"     => join("", map { chr } 0 .. 255),
    "long"          => join("", map { sprintf "%06d|", $_ } 0 .. 2999),
    "t\xc3\xabxt"   => "v\xc3\xa4lue",
);

my $file = "$dir/gdbm123.gdbm";
unlink $file, "$dir/gdbm123.dump", "$dir/gdbm123.bin";
my $db = tie my %h, "GDBM_File", $file, &GDBM_NEWDB, 0644 or die "cannot create $file: $!";
$h{$_} = $items{$_} for sort keys %items;
$db->dump("$dir/gdbm123.dump");
# The older GDBM's binary dump fails on an empty key or value.
delete $h{""};
delete $h{"empty"};
$db->dump("$dir/gdbm123.bin", binary => 1);
$h{""} = $items{""};
$h{"empty"} = "";
undef $db;
untie %h;

if (-e "$dir/module.dump") {
    my $loaded = "$dir/loaded.tmp";
    unlink $loaded;
    my $in = tie my %l, "GDBM_File", $loaded, &GDBM_NEWDB, 0644 or die "cannot create: $!";
    $in->load("$dir/module.dump");
    open my $out, ">", "$dir/module-read-by-gdbm123.txt" or die;
    print $out "# GDBM ", join(".", GDBM_File->GDBM_version), "\n";
    for my $key (sort keys %l) {
        print $out unpack("H*", $key), " ", unpack("H*", $l{$key}), "\n";
    }
    close $out;
    undef $in;
    untie %l;
    unlink $loaded;
}
