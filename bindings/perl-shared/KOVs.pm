package KOVs;

# The kov database operations for Perl scripts.  Each function takes the
# words a user would type after the command name and returns undef on
# failure, with the message readable through KOVs::error until the next call:
#
#   use KOVs;
#   KOVs::create("a.kov", "--step", 300, "DS:x:GAUGE:600:U:U",
#                "RRA:AVERAGE:0.5:1:100") or die KOVs::error;
#   KOVs::update("a.kov", "N:12") or die KOVs::error;
#   my ($first, $step, $names, $rows) = KOVs::fetch("a.kov", "AVERAGE");
#   my $info = KOVs::info("a.kov");            # hash reference
#   my ($start, $end) = KOVs::times("end-1d", "now");
#
# Functions: create update updatev fetch xport graph graphv info first last
# tune dump restore flushcached, and error and times.

use strict;
use warnings;

our $VERSION = '1.4004';

require XSLoader;
XSLoader::load('KOVs', $VERSION);

1;

__END__

=head1 NAME

KOVs - the kov database operations for Perl

=head1 SYNOPSIS

  use KOVs;

  KOVs::create("a.kov", "--start", 1699999800, "DS:x:GAUGE:600:U:U",
               "RRA:AVERAGE:0.5:1:100") or die KOVs::error;
  KOVs::update("a.kov", "1700000100:12") or die KOVs::error;
  my ($start, $step, $names, $rows) =
      KOVs::fetch("a.kov", "AVERAGE", "-s", 1699999800, "-e", 1700000100);
  my $info = KOVs::info("a.kov");
  my ($s, $e) = KOVs::times("end-1d", "now");

=head1 DESCRIPTION

Each function takes the words a user would type after the command word of
kovtool(1) (numbers are taken as their text) and calls libkov(3). On failure a function returns undef and leaves the library's
message in C<KOVs::error> until the next call.

=over 4

=item KOVs::create, KOVs::update, KOVs::tune, KOVs::dump, KOVs::restore

Return 1 on success.

=item KOVs::updatev, KOVs::info, KOVs::graphv

Return a reference to a hash of the items that C<kovtool info> prints;
unknown values are undef.

=item KOVs::fetch

Returns ($start, $step, \@names, \@rows), where each row is a reference to
an array of values (undef for unknown) and row I<i> ends at
$start + I<i> x $step.

=item KOVs::xport

Returns ($start, $end, $step, $columns, \@legends, \@rows).

=item KOVs::graph

Returns (\@print_lines, $width, $height).

=item KOVs::first, KOVs::last

Return the time in seconds.

=item KOVs::flushcached

Returns 0 (defined, but false) when every file was flushed.

=item KOVs::times($start, $end)

Resolves a start and an end time written in the time language (kov-time(7))
and returns them in seconds.

=item KOVs::error

The message of the last failure, or undef.

=back

There is no resize or lastupdate.

=head1 ENVIRONMENT

=over 4

=item PERL5LIB

Must name the directory the module was installed into (F<lib/perl5> under
the prefix) unless Perl searches it already, as it does the Debian package's.
The module finds libkov by itself.

=item KOVCACHED_ADDRESS

As for kovtool(1).

=back

=head1 EXAMPLES

  perl -MKOVs -e 'KOVs::create("pl.kov", "--start", 1699999800,
      "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10") or die KOVs::error'
  perl -MKOVs -e 'print KOVs::last("pl.kov"), "\n"'
  perl -MKOVs -e 'defined KOVs::last("missing.kov") or print KOVs::error, "\n"'

=head1 SEE ALSO

libkov(3), kovtool(1), kov-python(3), kov-ruby(3), kov-tcl(3)

=cut
