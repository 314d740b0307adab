# cmake -DSHIPPED=<ombrix> -DDEMO=<ombrix-demo> -P DemoHooksLeftOut.cmake
# The variables that switch on the demo's login and the screenshot tour must
# not be read by the shipped program, and must be by the demo build.
foreach(name OMBRIX_DEMO_LOGIN OMBRIX_SCREENSHOTS OMBRIX_SCREENSHOT_LOGIN OMBRIX_SCREENSHOT_THEME)
  file(STRINGS "${SHIPPED}" found REGEX "^${name}$")
  if(found)
    message(FATAL_ERROR "${SHIPPED} reads ${name}")
  endif()
  file(STRINGS "${DEMO}" found REGEX "^${name}$")
  if(NOT found)
    message(FATAL_ERROR "${DEMO} does not read ${name}: the check cannot see it")
  endif()
endforeach()
