net stop "velmora-host-service"
net stop "VektService"

set "projDir=%*"
set "companyName=Kestrava LLC"
set "folderName=Velmora Remote Service"
set "remoteServiceDir=Services"
set "fennicNewPath=%ProgramFiles%\%companyName%\%remoteServiceDir%\%folderName%"
sc query "VektService" | FIND "STATE" | FIND "STOPPED"
IF %ERRORLEVEL% NEQ 0 (
    timeout /T 5 /NOBREAK
) 
sc query "velmora-host-service" | FIND "STATE" | FIND "STOPPED"
IF %ERRORLEVEL% NEQ 0 (
    timeout /T 5 /NOBREAK
)

if not exist "%fennicNewPath%" (
    MD "%fennicNewPath%"
    COPY "%projDir%\remote" "%fennicNewPath%"
)

net start "velmora-host-service"

del %0
exit
