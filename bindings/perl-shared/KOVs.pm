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
