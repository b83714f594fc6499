"""What the end-to-end suites and the benchmarks share, by concern:

  programs        the programs' command lines and platforms, from the environment
  simulator       the simulator as a process: its start-up lines, ports,
                  output, stop; the test case that starts it
  control         a client of the simulator's control port
  web             the simulator's web console from outside a browser: its
                  address and token, its API called with the token
  browser         headless Chromium driven through Selenium, for the web
                  console's page
  client          the console client as a process, run or driven line by
                  line, and what it always prints
  terminal        the client in a pane of a private tmux server
  scripted_server a loopback server that answers with scripted replies
  wire            the message format, traffic log lines, scripted captures
  dissector       tshark with this tree's Wireshark dissector
  memory          a process's memory in /proc, and the simulator's bounds
  ports           free loopback ports
  shipped_docs    what a package's documents must hold

The suites find this package through PYTHONPATH naming tests/ (CTest sets
it); the benchmarks put tests/ on their path themselves. No module here is a
suite, and no suite imports another.
"""
