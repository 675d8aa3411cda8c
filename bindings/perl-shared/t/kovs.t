# Tests of the KOVs Perl module against the real library.  Run with the
# built module on @INC (ctest passes -I to the build tree's lib directory
# and sets TZ=UTC).  Everything happens in a temporary directory.
use strict;
use warnings;

use Cwd qw(getcwd);
use File::Temp qw(tempdir);
use Test::More;

BEGIN { use_ok('KOVs') }

delete $ENV{KOVCACHED_ADDRESS};
my $old_cwd = getcwd();
my $dir = tempdir(CLEANUP => 1);
chdir $dir or die "chdir $dir: $!";
END { chdir $old_cwd if defined $old_cwd }

my $START = 1000000200;    # a multiple of the step: rows line up with updates
my $STEP = 300;

# A gauge and a counter, one average archive of 10 rows, and the updates
# START + k*STEP for k = 1..5 (the gauge reads k).  Numbers go in as
# numbers: they must arrive as their decimal text.
sub make_file {
    my ($name) = @_;
    KOVs::create($name, '--start', $START, '--step', $STEP, 'DS:g:GAUGE:600:U:U',
        'DS:c:COUNTER:600:0:U', 'RRA:AVERAGE:0.5:1:10') or die KOVs::error();
    for my $k (1 .. 5) {
        KOVs::update($name, join(':', $START + $k * $STEP, $k, 1000 * $k)) or die KOVs::error();
    }
    return $name;
}

subtest 'loading' => sub {
    is($KOVs::VERSION, '1.4004', 'module version');
    is(prototype('KOVs::create'), '@', 'list prototype');
    is(prototype('KOVs::error'), undef, 'error has no prototype');
    ok(!eval { XSLoader::load('KOVs', '2.0'); 1 }, 'a different version is refused');
    like($@, qr/^KOVs object version 1\.4004 does not match bootstrap parameter 2\.0/,
        'with the standard message');
};

subtest 'round trip' => sub {
    my $f = make_file('a.kov');
    is(KOVs::update($f, ($START + 6 * $STEP) . ':6:6000'), 1, 'update returns 1');
    is(KOVs::last($f), $START + 6 * $STEP, 'last');
    is(KOVs::first($f), $START - 3 * $STEP, 'first');

    my ($first, $step, $names, $rows) =
        KOVs::fetch($f, 'AVERAGE', '-s', $START, '-e', $START + 8 * $STEP);
    is($step, $STEP, 'fetch step');
    is_deeply($names, ['g', 'c'], 'fetch names');
    my %by_time = map { ($first + $_ * $step) => $rows->[$_] } 0 .. $#$rows;
    ok(exists $by_time{$START + $STEP}, 'first value is the time of the first row');
    is_deeply($by_time{$START + $STEP}, [1, undef], 'unknown value is undef');
    is_deeply($by_time{$START + 3 * $STEP}, [3, 1000 / $STEP], 'known values');
    is_deeply($by_time{$START + 8 * $STEP}, [undef, undef], 'row after the last update');
    is($first + $#$rows * $step, $START + 8 * $STEP, 'rows run up to the end');

    my $info = KOVs::info($f);
    is(ref $info, 'HASH', 'info gives a hash reference');
    is($info->{filename}, $f, 'string entry');
    is($info->{step}, $STEP, 'count entry');
    is($info->{last_update}, $START + 6 * $STEP, 'last_update');
    is($info->{'ds[g].min'}, undef, 'NaN becomes undef');
    is($info->{'ds[c].min'}, 0, 'number entry');

    my $v = KOVs::updatev($f, ($START + 7 * $STEP) . ':7:7000');
    is($v->{return_value}, 0, 'updatev return_value');
    is($v->{"[" . ($START + 7 * $STEP) . "]RRA[AVERAGE][1]DS[g]"}, 7, 'updatev row value');

    is(KOVs::tune($f, '-h', 'g:900'), 1, 'tune returns 1');
    is(KOVs::info($f)->{'ds[g].minimal_heartbeat'}, 900, 'tune applied');

    is(KOVs::dump($f, 'a.xml'), 1, 'dump returns 1');
    is(KOVs::restore('a.xml', 'b.kov'), 1, 'restore returns 1');
    my $back = KOVs::info('b.kov');
    is($back->{last_update}, $START + 7 * $STEP, 'restored copy');
    is_deeply([(KOVs::fetch('b.kov', 'AVERAGE', '-s', $START, '-e', $START + 8 * $STEP))[3]],
        [(KOVs::fetch($f, 'AVERAGE', '-s', $START, '-e', $START + 8 * $STEP))[3]],
        'restored rows equal the original');
};

subtest 'xport and graph' => sub {
    my $f = make_file('x.kov');
    my @def = ('-s', $START, '-e', $START + 5 * $STEP, "DEF:a=$f:g:AVERAGE");
    my ($first, $end, $step, $cols, $legends, $rows) =
        KOVs::xport(@def, 'CDEF:b=a,10,*', 'XPORT:a:gauge', 'XPORT:b:tenfold');
    is($step, $STEP, 'xport step');
    is($end, $START + 5 * $STEP, 'xport end');
    is($cols, 2, 'column count');
    is_deeply($legends, ['gauge', 'tenfold'], 'legends');
    is_deeply($rows->[0], [1, 10], 'first row');
    is($first + $#$rows * $step, $end, 'rows run up to the end');
    is_deeply($rows->[$#$rows], [5, 50], 'last row');

    my ($lines, $w, $h) = KOVs::graph('g.png', @def, 'LINE1:a#ff0000');
    is_deeply($lines, [], 'no PRINT: empty line list');
    cmp_ok($w, '>', 400, 'width');
    cmp_ok($h, '>', 100, 'height');
    ok(-s 'g.png', 'image written');
    ($lines) = KOVs::graph('g.png', @def, 'VDEF:m=a,MAXIMUM', 'PRINT:m:%3.1lf',
        '--imginfo', '%s %lu %lu');
    is_deeply($lines, ["g.png $w $h", '5.0'], 'imginfo line first, then PRINT');

    my $gv = KOVs::graphv('-', @def, 'LINE1:a#ff0000');
    is($gv->{image_width}, $w, 'graphv width');
    is(substr($gv->{image}, 0, 8), "\x89PNG\r\n\x1a\n", 'blob holds the image bytes');
    KOVs::graph('same.png', @def, 'LINE1:a#ff0000') or die KOVs::error();
    open(my $fh, '<:raw', 'same.png') or die "same.png: $!";
    my $png = do { local $/; <$fh> };
    is($gv->{image}, $png, 'blob holds exactly the bytes of the same image');
};

subtest 'failures' => sub {
    my $f = make_file('f.kov');
    is(KOVs::update($f, "$START:1:1"), undef, 'update into the past fails');
    like(KOVs::error(), qr/\S/, 'error holds the message');
    is(KOVs::error(), KOVs::error(), 'error does not clear it');
    ok(KOVs::info($f), 'a following call succeeds');
    is(KOVs::error(), undef, 'and clears the old message');

    my @r = KOVs::last('missing.kov');
    is_deeply(\@r, [undef], 'last on a missing file is one undef, not -1');
    is(KOVs::info('no%such%sfile.kov'), undef, 'info on a missing file');
    like(KOVs::error(), qr/no%such%sfile\.kov/, '"%" survives in the message');

    my @cases = (
        ['first', $f, '--rraindex', 3],
        ['fetch', $f, 'MAX'],
        ['tune', $f, '-h', 'nosuch:600'],
        ['create', 'bad.kov', 'DS:x:GAUGE:600:U:U'],
        ['dump', 'missing.kov'],
        ['restore', 'missing.xml', 'r.kov'],
        ['updatev', 'missing.kov', 'N:1'],
        ['xport', 'XPORT:nosuch'],
        ['graph', 'g.png', 'LINE1:nosuch#ff0000'],
        ['graphv', 'g.png', 'LINE1:nosuch#ff0000'],
        ['flushcached', $f],
    );
    for my $case (@cases) {
        my ($name, @args) = @$case;
        no strict 'refs';
        my @got = &{"KOVs::$name"}(@args);
        is_deeply(\@got, [undef], "$name fails with undef");
        like(KOVs::error(), qr/\S/, "$name leaves a message");
    }
    ok(!-e 'bad.kov' && !-e 'r.kov', 'failed calls leave no file');

    ok(!eval { KOVs::error(1); 1 }, 'error takes no arguments');
    like($@, qr/^Usage: KOVs::error\(\)/, 'usage message');
    ok(!eval { KOVs::times('now'); 1 }, 'times takes two arguments');
    like($@, qr/^Usage: KOVs::times\(start, end\)/, 'usage message');
};

subtest 'times' => sub {
    my $before = time();
    my @t = KOVs::times('now-1d', 'now');
    my $after = time();
    is(scalar @t, 2, 'two times');
    ok($t[1] >= $before && $t[1] <= $after, 'end is now');
    is($t[1] - $t[0], 86400, 'start one day earlier');
    is_deeply([KOVs::times('end-2h', '1000000000')], [1000000000 - 7200, 1000000000],
        'start relative to the end');

    is(KOVs::times('bogus*', 'now'), undef, 'unparsable start');
    like(KOVs::error(), qr/^start time: \S/, 'start message');
    is(KOVs::times('now', 'bogus*'), undef, 'unparsable end');
    like(KOVs::error(), qr/^end time: \S/, 'end message');
    is(KOVs::times('end-1h', 'start+1h'), undef, 'both relative');
    like(KOVs::error(), qr/\S/, 'resolver message');
};

subtest 'times after 2038' => sub {
    for my $start (2200000000, 4294967295) {
        KOVs::create('t.kov', '--start', $start, 'DS:x:GAUGE:600:U:U', 'RRA:AVERAGE:0.5:1:5')
            or die KOVs::error();
        is(KOVs::last('t.kov'), $start, "last $start is not cut to 32 bits");
    }
};

done_testing();
