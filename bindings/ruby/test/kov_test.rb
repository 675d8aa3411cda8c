# Tests of the Ruby module KOV driven through its module functions on real
# files in a temporary directory: result shapes, argument conversion,
# KOVError reporting, and the operations that write files.
require "minitest/autorun"
require "tmpdir"
require "KOV"

class KOVModuleTest < Minitest::Test
  T0 = 1_600_000_200 # a multiple of the 300 s step

  def setup
    @dir = Dir.mktmpdir("kov_ruby")
    @file = File.join(@dir, "a.kov")
  end

  def teardown
    FileUtils.remove_entry(@dir)
  end

  # Two gauges, step 300 (passed as an Integer), one archive of ten rows,
  # updated at T0+300, +600 and +900 with an unknown value in the middle.
  def make_file
    KOV.create(@file, "--start", T0.to_s, "--step", 300,
               "DS:a:GAUGE:600:U:U", "DS:b:GAUGE:600:0:100", "RRA:AVERAGE:0.5:1:10")
    KOV.update(@file, "#{T0 + 300}:1:2", "#{T0 + 600}:U:4", "#{T0 + 900}:3:6")
  end

  def test_create_update_fetch_last_info_round_trip
    make_file
    start, stop, names, rows, step = KOV.fetch(@file, "AVERAGE", "-s", T0.to_s, "-e", (T0 + 900).to_s)
    assert_equal [T0, T0 + 900, 300], [start, stop, step]
    assert_equal %w[a b], names
    assert_equal 3, rows.size
    assert_equal [[1.0, 2.0], [4.0]], [rows[0], rows[1][1..]]
    assert rows[1][0].is_a?(Float) && rows[1][0].nan?, "unknown value stays Float NaN"
    assert_equal [3.0, 6.0], rows[2]

    last = KOV.last(@file)
    assert_instance_of Time, last
    assert_equal Time.at(T0 + 900), last

    info = KOV.info(@file)
    assert_equal @file, info["filename"]
    assert_equal 300, info["step"]
    assert_equal T0 + 900, info["last_update"]
    assert_equal "GAUGE", info["ds[a].type"]
    assert_equal 600, info["ds[a].minimal_heartbeat"]
    assert_nil info["ds[a].min"], "NaN becomes nil in a Hash"
    assert_equal 100.0, info["ds[b].max"]
    assert_equal "AVERAGE", info["rra[0].cf"]
    assert_equal info.keys.first, "filename"
  end

  def test_updatev_returns_hash
    make_file
    result = KOV.updatev(@file, "#{T0 + 1200}:5:7")
    assert_equal 0, result["return_value"]
    assert_equal 5.0, result["[#{T0 + 1200}]RRA[AVERAGE][1]DS[a]"]
  end

  def test_argument_conversion_errors
    cases = [
      [[@file, 1.5], "invalid argument - Float, expected T_STRING or T_FIXNUM on index 1"],
      [[nil], "invalid argument - NilClass, expected T_STRING or T_FIXNUM on index 0"],
      [[@file, "N:1", [1]], "invalid argument - Array, expected T_STRING or T_FIXNUM on index 2"],
      [[@file, 2**70], "invalid argument - Integer, expected T_STRING or T_FIXNUM on index 1"],
    ]
    cases.each do |args, message|
      err = assert_raises(TypeError) { KOV.create(*args, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10") }
      assert_equal message, err.message
      refute File.exist?(@file), "no library call after a refused argument"
    end
    assert_raises(RangeError) { KOV.create(@file, "--step", 2**40, "DS:a:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10") }
    refute File.exist?(@file)
    assert_raises(ArgumentError) { KOV.info("#{@file}\0tail") }
  end

  def test_integer_argument_becomes_its_decimal_text
    make_file
    err = assert_raises(KOVError) { KOV.update(@file, 5) }
    assert_equal "#{@file}: expected timestamp not found in data source from 5", err.message
    err = assert_raises(KOVError) { KOV.update(@file, 2_147_483_647) }
    assert_includes err.message, "from 2147483647"
  end

  def test_library_failure_raises_kov_error_with_literal_message
    missing = File.join(@dir, "p%s%d%n.kov")
    err = assert_raises(KOVError) { KOV.info(missing) }
    assert_kind_of StandardError, err
    assert_includes err.message, "p%s%d%n.kov"
    # The next call starts with an empty context.
    make_file
    assert_equal 300, KOV.info(@file)["step"]
    assert_raises(KOVError) { KOV.last(missing) }
    assert_raises(KOVError) { KOV.fetch(@file, "AVERAGE", "--bogus") }
    assert_raises(KOVError) { KOV.flushcached("--daemon", "unix:#{@dir}/no-daemon.sock", @file) }
  end

  def test_options_are_scanned_from_the_start_on_every_call
    make_file
    # A failed call stops its option scan midway; the next one must still
    # see its own options from the first word.
    assert_raises(KOVError) { KOV.fetch(@file, "AVERAGE", "-s", T0.to_s, "-x", "-e") }
    _, stop, = KOV.fetch(@file, "AVERAGE", "-e", (T0 + 600).to_s, "-s", T0.to_s)
    assert_equal T0 + 600, stop
  end

  def test_xport_after_fetch_scans_its_own_options
    make_file
    KOV.fetch(@file, "AVERAGE", "-r", 300, "-s", T0.to_s, "-e", (T0 + 900).to_s)
    start, stop, step, cols, legends, rows =
      KOV.xport("-s", T0.to_s, "-e", (T0 + 900).to_s, "--step", 300,
                "DEF:x=#{@file}:a:AVERAGE", "DEF:y=#{@file}:b:AVERAGE",
                "XPORT:x:first", "XPORT:y")
    assert_equal [300, 2, ["first", ""]], [step, cols, legends]
    assert_equal (stop - start) / step, rows.size
    values = rows.each_with_index.to_h { |row, i| [start + (i + 1) * step, row] }
    assert_equal [1.0, 2.0], values[T0 + 300]
    assert values[T0 + 600][0].nan?, "unknown value stays Float NaN"
    assert_equal [3.0, 6.0], values[T0 + 900]
  end

  def test_graph_and_graphv
    make_file
    png = File.join(@dir, "g.png")
    words = ["-s", T0.to_s, "-e", (T0 + 900).to_s, "-w", 120, "-h", 40,
             "DEF:x=#{@file}:b:AVERAGE", "VDEF:m=x,MAXIMUM", "LINE1:x#ff0000"]
    lines, width, height = KOV.graph(png, *words, "PRINT:m:%4.1lf", "--imginfo", "%s %lu %lu")
    assert_equal ["g.png #{width} #{height}", " 6.0"], lines
    assert File.size(png) > 0
    assert_equal [[], width, height], KOV.graph(png, *words)

    info = KOV.graphv("-", *words, "PRINT:m:%4.1lf")
    assert_equal [width, height], [info["image_width"], info["image_height"]]
    assert_equal " 6.0", info["print[0]"]
    assert_equal "\x89PNG".b, info["image"][0, 4]
    assert_equal T0, info["graph_start"]

    err = assert_raises(KOVError) { KOV.graph(png, "DEF:x=#{@file}:nosuch:AVERAGE", "LINE1:x#ff0000") }
    assert_includes err.message, "nosuch"
  end

  def test_dump_restore_tune_resize
    make_file
    xml = File.join(@dir, "a.xml")
    copy = File.join(@dir, "b.kov")
    assert_nil KOV.dump(@file, xml)
    assert_nil KOV.restore(xml, copy)
    assert_equal KOV.fetch(@file, "AVERAGE", "-s", T0.to_s, "-e", (T0 + 900).to_s)[3].flatten.map(&:to_s),
                 KOV.fetch(copy, "AVERAGE", "-s", T0.to_s, "-e", (T0 + 900).to_s)[3].flatten.map(&:to_s)
    assert_raises(KOVError) { KOV.restore(xml, copy) } # exists, no --force-overwrite

    assert_nil KOV.tune(@file, "-h", "a:900")
    assert_equal 900, KOV.info(@file)["ds[a].minimal_heartbeat"]

    Dir.chdir(@dir) do
      assert_nil KOV.resize(@file, 0, "GROW", 5)
      assert_equal 15, KOV.info("resize.kov")["rra[0].rows"]
    end
  end
end
