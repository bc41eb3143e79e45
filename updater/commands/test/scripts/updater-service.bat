net stop "VelmoraUpdater"
set timeoutCopyVcruntime=3
set timeoutCopyUpdater=3
set timeoutCopyLibcurl=3
set "projDir=%~1"
set "appDir=%~2"
set "companyName=Kestrava LLC"
set "folderName=Velmora Updater Service"
set "services=Services"
set "servicePath=%ProgramFiles%\%companyName%\%services%\%folderName%"

timeout /t 5 /nobreak >nul

RD /s /q "%servicePath%"
MD "%servicePath%"

:copyVcruntime
COPY "%appDir%\runtime\bin\vcruntime140.dll" "%servicePath%"
IF %ERRORLEVEL% NEQ 0 (
    timeout /t 5 /nobreak >nul
    set /a timeoutCopyVcruntime-=1
    if %timeoutCopyVcruntime% leq 0 (
        echo The timeout has expired.
    ) else (
        goto copyVcruntime
    )
)

:copyUpdater
COPY "%projDir%\updater.exe" "%servicePath%"
IF %ERRORLEVEL% NEQ 0 (
    timeout /t 5 /nobreak >nul
    set /a timeoutCopyUpdater-=1
    if %timeoutCopyUpdater% leq 0 (
        echo The timeout has expired.
    ) else (
        goto copyUpdater
    )
)

:copyLibcurl
COPY "%projDir%\libcurl.dll" "%servicePath%"
IF %ERRORLEVEL% NEQ 0 (
    timeout /t 5 /nobreak >nul
    set /a timeoutCopyLibcurl-=1
    if %timeoutCopyLibcurl% leq 0 (
        echo The timeout has expired.
    ) else (
        goto copyLibcurl
    )
)

"%servicePath%\updater.exe" service uninstall
"%servicePath%\updater.exe" service install

net start "VelmoraUpdater"
del %0
exit