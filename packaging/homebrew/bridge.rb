# The Homebrew formula for a tap of the bridge's own (a repository named homebrew-<name>; the
# README says how to publish it). The release workflow fills in the repository, the version and
# the checksum of the source archive it publishes, and attaches the result to the release as
# bridge.rb: that file is the one to commit to the tap.
class Bridge < Formula
  desc "Sends ProPresenter's slides and the live sermon audio to a notes server"
  homepage "https://github.com/@REPOSITORY@"
  url "https://github.com/@REPOSITORY@/releases/download/v@VERSION@/bridge-@VERSION@.tar.gz"
  sha256 "@SHA256@"
  head "https://github.com/@REPOSITORY@.git", branch: "main"

  # Boost, {fmt} and OpenSSL are built into the program (BRIDGE_SELF_CONTAINED), so that a later
  # `brew upgrade` of them cannot break it: they are needed only to build.
  depends_on "boost" => :build
  depends_on "cmake" => :build
  depends_on "fmt" => :build
  depends_on "openssl@3" => :build
  # Captures the microphone.
  depends_on "ffmpeg"

  def install
    args = %W[
      -DBRIDGE_TESTS=OFF
      -DBRIDGE_SELF_CONTAINED=ON
      -DOPENSSL_ROOT_DIR=#{Formula["openssl@3"].opt_prefix}
    ]
    system "cmake", "-S", ".", "-B", "build", *args, *std_cmake_args
    # The program and its rehearsal tools; the benchmarks are for developers.
    system "cmake", "--build", "build", "--target", "bridge", "pro-simulator", "notes-sink", "tone"
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      The rehearsal tools pro-simulator and notes-sink are installed beside bridge.
      The first capture makes macOS ask whether your terminal (or, under launchd, bridge)
      may use the microphone. Before a service, run:
        bridge --check --server wss://YOUR-NOTES-SERVER --church YOUR-CHURCH --audio-mic default
    EOS
  end

  test do
    port = free_port
    IO.popen([bin/"pro-simulator", "--port", port.to_s], "r+") do |sim|
      # Its first line comes once it listens: it found the sermon installed beside it.
      assert_match %r{showing "Living Water" from .*/share/bridge/sermon\.json}, sim.gets
      # The preflight reaches the simulator, names the notes server that is not there, and fails.
      output = shell_output("#{bin}/bridge --check --pro http://127.0.0.1:#{port} " \
                            "--server ws://127.0.0.1:#{free_port} --church test", 1)
      assert_match "ok    ProPresenter answers at http://127.0.0.1:#{port}", output
      assert_match "FAIL  notes server ws://127.0.0.1:", output
      sim.puts "quit"
    end
    assert_predicate $CHILD_STATUS, :success?
  end
end
