#!/bin/bash
# The job of setupVT done the way a user would script it: ask for the Kylix 3
# directory, check it, write ./startVT, set Options/ResbindLocation in the
# Vorlanta.ini beside this script with crudini, and write the desktop entry.
# The benchmark runs it as a peer of setupVT; it is not part of the product.

echo
echo
echo "Installing Vorlanta"
printf 'Please enter your Kylix 3-location: '
IFS= read -r dir
dir=${dir//$'\r'/}
[[ $dir == */ ]] || dir+=/

if [[ ! -d $dir ]]; then
    echo "Directory $dir does not exist!"
    exit 1
fi
resbind=${dir}bin/resbind
if [[ ! -e $resbind ]]; then
    echo "Cannot find file $resbind!"
    exit 1
fi
qtlib=${dir}bin/libborqt-6.9-qt2.3.so
if [[ ! -e $qtlib ]]; then
    echo "Cannot find file $qtlib!"
    exit 1
fi

here=${PWD%/}
printf '#!/bin/bash\nexport LD_LIBRARY_PATH=%sbin\n%s/Vorlanta\n' "$dir" "$here" > startVT || exit 1
chmod 755 startVT

crudini --set "$(dirname "$0")/Vorlanta.ini" Options ResbindLocation "$resbind" || exit 1

desktop=$HOME/Desktop/Vorlanta.desktop
{
    cat > "$desktop" <<EOF
[Desktop Entry]
Comment=Starts Vorlanta
Exec=$here/startVT
Icon=
MimeType=
Name=Vorlanta
Path=
ServiceTypes=
SwallowExec=
SwallowTitle=
Terminal=
TerminalOptions=
Type=Application
X-KDE-SubstituteUID=false
X-KDE-Username=
EOF
    chmod 755 "$desktop"
} 2>/dev/null

echo "Setup of Vorlanta was successfully."
echo "To start Vorlanta execute ./startVT in a shell!"
