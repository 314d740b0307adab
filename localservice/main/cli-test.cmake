# Runs ombrix-localservice with --help, with bad configuration files and with the demo file.
file(MAKE_DIRECTORY ${WORK})

function(expect_run expected_rc pattern)
  execute_process(COMMAND ${EXE} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT rc STREQUAL "${expected_rc}")
    message(FATAL_ERROR "${ARGN}: exit ${rc}, expected ${expected_rc}\nstdout: ${out}\nstderr: ${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "${ARGN}: output does not match '${pattern}'\nstdout: ${out}\nstderr: ${err}")
  endif()
endfunction()

expect_run(0 "Usage: ombrix-localservice.*--config FILE" --help)
expect_run(2 "unknown option '--bogus'" --bogus)
expect_run(2 "'99999' is not a port number" --locator-port 99999)
expect_run(2 "cannot open ${WORK}/missing.conf" --config ${WORK}/missing.conf)

file(WRITE ${WORK}/bad-number.conf "[account]\nnumber = 12ab\npassword = x\n")
expect_run(2 "bad-number.conf: line 2: number must be a positive decimal number"
  --config ${WORK}/bad-number.conf)

file(WRITE ${WORK}/no-password.conf "# demo\n\n[account]\nnumber = 5\nalias = five\n")
expect_run(2 "line 3: account 5 has no password" --config ${WORK}/no-password.conf)

file(WRITE ${WORK}/bad-key.conf "[service]\nlocator_port = 1\nflavour = sweet\n")
expect_run(2 "line 3: unknown key 'flavour' in \\[service\\]" --config ${WORK}/bad-key.conf)

expect_run(0 "configuration OK: [1-9][0-9]* accounts" --config ${DEMO} --check)
