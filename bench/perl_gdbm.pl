# The benchmark's workload through Perl's own GDBM binding, GDBM_File, on
# the same GDBM library.  One run of every operation:
#
#     perl perl_gdbm.pl FILE N VALUE_SIZE ORDER_FILE LOOKUPS tie|methods
#
# 'tie' goes through the tied hash, as Perl code mostly does; 'methods' calls
# the binding's methods on the tie object, skipping Perl's tie machinery.
# Same keys, order, LOOKUPS and output as raw_gdbm.cpp.
use strict;
use warnings;
use GDBM_File;
use Time::HiRes qw(clock_gettime CLOCK_MONOTONIC);

# Seconds since boot: fine-grained, unlike the epoch time in a double.
sub now { clock_gettime(CLOCK_MONOTONIC) }

my ($file, $n, $size, $order_file, $lookups, $style) = @ARGV;
open(my $fh, '<:raw', $order_file) or die "$order_file: $!";
read($fh, my $packed, 4 * $n) == 4 * $n or die "short $order_file";
close($fh);
my @order = unpack('V*', $packed);
my @stored = map { sprintf('%012u', $_) } 0 .. $n - 1;
my @shuffled = map { sprintf('%012u', $_) } @order[0 .. $lookups - 1];
my @absent = map { sprintf('x%011u', $_) } @order[0 .. $lookups - 1];
my $value = 'v' x $size;

sub report {
    my ($name, $start, $count) = @_;
    printf("%s %.1f\n", $name, (now() - $start) / $count * 1e9);
}

# The read-only phases run 3 times (len 5) and the fastest pass counts, as
# in bench.py.
# $after runs untimed after each pass.
sub best {
    my ($name, $count, $phase, $passes, $after) = @_;
    my $fastest;
    for (1 .. ($passes // 3)) {
        my $start = now();
        my $right = $phase->();
        my $elapsed = now() - $start;
        $right or die "$name: wrong answer";
        $after->() if $after;
        $fastest = $elapsed if !defined($fastest) || $elapsed < $fastest;
    }
    printf("%s %.1f\n", $name, $fastest / $count * 1e9);
}

# Each loop is its own sub, as in the other systems.  fetch_kept keeps each
# value until the next one replaces it; fetch drops it at once.
sub store { my ($h, $keys, $v) = @_; $h->{$_} = $v for @$keys; }
sub fetch { my ($h, $keys) = @_; my $found = 0; for (@$keys) { my $v = $h->{$_}; $found++ if defined $v; } $found }
sub fetch_kept { my ($h, $keys) = @_; my $found = 0; my $v; for (@$keys) { $v = $h->{$_}; $found++ if defined $v; } $found }
sub contains { my ($h, $keys) = @_; my $found = 0; for (@$keys) { $found++ if exists $h->{$_}; } $found }
sub get_missing { my ($h, $keys, $d) = @_; my $found = 0; for (@$keys) { my $v = $h->{$_} // $d; $found++ if $v ne $d; } $found }
sub setdefault { my ($h, $keys, $d) = @_; my $v; $v = ($h->{$_} //= $d) for @$keys; }
sub all_keys { my ($h) = @_; my @k = keys %$h; \@k }
sub walk { my ($h) = @_; my $count = 0; while (defined(my $k = each %$h)) { $count++; } $count }
sub erase { my ($h, $keys) = @_; delete $h->{$_} for @$keys; }

# The same loops through the methods.
sub m_store { my ($db, $keys, $v) = @_; $db->STORE($_, $v) for @$keys; }
sub m_fetch { my ($db, $keys) = @_; my $found = 0; for (@$keys) { my $v = $db->FETCH($_); $found++ if defined $v; } $found }
sub m_fetch_kept { my ($db, $keys) = @_; my $found = 0; my $v; for (@$keys) { $v = $db->FETCH($_); $found++ if defined $v; } $found }
sub m_contains { my ($db, $keys) = @_; my $found = 0; for (@$keys) { $found++ if $db->EXISTS($_); } $found }
sub m_get_missing { my ($db, $keys, $d) = @_; my $found = 0; for (@$keys) { my $v = $db->FETCH($_) // $d; $found++ if $v ne $d; } $found }
sub m_setdefault { my ($db, $keys, $d) = @_; for (@$keys) { my $v = $db->FETCH($_); $db->STORE($_, $d) unless defined $v; } }
sub m_all_keys { my ($db) = @_; my @k; for (my $k = $db->FIRSTKEY; defined $k; $k = $db->NEXTKEY($k)) { push @k, $k; } \@k }
sub m_walk { my ($db) = @_; my $count = 0; for (my $k = $db->FIRSTKEY; defined $k; $k = $db->NEXTKEY($k)) { $count++; } $count }
sub m_erase { my ($db, $keys) = @_; $db->DELETE($_) for @$keys; }

# The flags and block size that the other systems use: a new file, GDBM's defaults.
my $object = tie(my %db, 'GDBM_File', $file, GDBM_NEWDB, 0600) or die "$file: $!";
my $h = \%db;
if ($style eq 'methods') {
    no warnings 'redefine';
    $h = $object;
    *store = \&m_store; *fetch = \&m_fetch; *fetch_kept = \&m_fetch_kept; *contains = \&m_contains;
    *get_missing = \&m_get_missing; *setdefault = \&m_setdefault;
    *all_keys = \&m_all_keys; *walk = \&m_walk; *erase = \&m_erase;
}
my $start = now();
store($h, \@stored, $value);
report('store', $start, $n);

best('fetch', $lookups, sub { fetch($h, \@shuffled) == $lookups });
best('fetch_kept', $lookups, sub { fetch_kept($h, \@shuffled) == $lookups });
best('contains', $lookups, sub { contains($h, \@shuffled) == $lookups });
best('get_missing', $lookups, sub { get_missing($h, \@absent, '') == 0 });
best('setdefault', $lookups, sub { setdefault($h, \@shuffled, ''); 1 });
# The list is dropped after the timing, as Python drops its list.
my $list;
best('keys', $n, sub { $list = all_keys($h); @$list == $n }, 3, sub { undef $list });
best('walk', $n, sub { walk($h) == $n });
# GDBM_File's own count method: one gdbm_count, as len() in the others.
best('len', 1, sub { $object->count == $n }, 5);

$start = now();
erase($h, \@shuffled);
report('delete', $start, $lookups);
undef $object;
untie %db;
