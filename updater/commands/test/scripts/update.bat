net stop "velmora-host-service"
net stop "VektService"

set "projDir=%*"
set "companyName=Kestrava LLC"
set "folderName=Velmora Remote Service"
set "remoteServiceDir=Services"
set "vktPath=%ProgramFiles%\%companyName%\%remoteServiceDir%\Remote"
set "fennicNewPath=%ProgramFiles%\%companyName%\%remoteServiceDir%\%folderName%"

sc query "VektService" | FIND "STATE" | FIND "STOPPED"
IF %ERRORLEVEL% NEQ 0 (
    timeout /T 5 /NOBREAK
) 
sc query "velmora-host-service" | FIND "STATE" | FIND "STOPPED"
IF %ERRORLEVEL% NEQ 0 (
    timeout /T 5 /NOBREAK
)

"%vktPath%\quorvex.exe" /silentuninstall

RD /s /q "%ProgramFiles(x86)%\Orvinta"
RD /s /q "%fennicNewPath%"
RD /s /q "%vktPath%"

MD "%fennicNewPath%"

COPY "%projDir%\remote" "%fennicNewPath%"

"%fennicNewPath%\Grunvel.exe" --service --remove
"%fennicNewPath%\Grunvel.exe" --service --install

net start "velmora-host-service"

del %0
exit